// pkgfiles: lists the file paths that the RPM database records for the
// installed packages of one name.
//
// The RPM configuration is read once at import and freed by an interpreter
// exit hook. Every call builds and frees its own transaction set and
// iterator; the interpreter lock is held throughout, so calls from several
// threads run one after another.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <rpm/header.h>
#include <rpm/rpmdb.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmtag.h>
#include <rpm/rpmtd.h>
#include <rpm/rpmts.h>

#include <cstring>

namespace {

// Version of the module-creation interface the module is built against.
constexpr int module_api_version = 1013;

// Appends every path of the container to the list. Returns false with a
// Python exception set when a path cannot become a text (for instance it is
// not valid UTF-8) or the list cannot grow.
bool append_paths(PyObject *list, rpmtd paths) {
    bool ok = true;
    const char *path = nullptr;
    rpmtdInit(paths);
    while (ok && (path = rpmtdNextString(paths)) != nullptr) {
        PyObject *text = PyUnicode_FromString(path);
        ok = text != nullptr && PyList_Append(list, text) == 0;
        Py_XDECREF(text);  // the list holds the only remaining reference
    }
    return ok;
}

// Adds to the list the paths of every package that the iterator yields, in
// the iterator's order. Stops at the first failure, with the exception set.
bool collect_files(PyObject *list, rpmdbMatchIterator it) {
    bool ok = true;
    Header h = nullptr;
    while (ok && (h = rpmdbNextIterator(it)) != nullptr) {
        // The header belongs to the iterator; only the container is ours.
        rpmtd paths = rpmtdNew();
        // A package without files leaves the container empty; nothing else
        // is reported by the fetch, so its result is not needed.
        static_cast<void>(headerGet(h, RPMTAG_FILENAMES, paths, HEADERGET_EXT));
        ok = append_paths(list, paths);
        rpmtdFreeData(paths);
        rpmtdFree(paths);
    }
    return ok;
}

PyObject *get_package_files(PyObject * /*self*/, PyObject *args) {
    const char *name = nullptr;
    if (!PyArg_ParseTuple(args, "s", &name)) {
        return nullptr;
    }

    PyObject *list = PyList_New(0);
    if (list == nullptr) {
        PyErr_SetString(PyExc_TypeError,
                        "Inner error. Can`t initialize python list object.");
        return nullptr;
    }

    // From here on there is one way out: the librpm objects are freed, then
    // the list is either handed back or released, never both.
    PyObject *result = nullptr;
    int matches = 0;
    bool ok = true;

    rpmts ts = rpmtsCreate();
    rpmdbMatchIterator it =
        rpmtsInitIterator(ts, RPMDBI_NAME, name, std::strlen(name));
    if (it != nullptr) {
        matches = rpmdbGetIteratorCount(it);
        ok = collect_files(list, it);
        rpmdbFreeIterator(it);
    }
    rpmtsFree(ts);

    if (!ok) {
        Py_DECREF(list);  // the exception raised while collecting stands
    } else if (matches > 0) {
        result = list;
    } else {
        Py_DECREF(list);
        Py_INCREF(Py_None);
        result = Py_None;
    }
    return result;
}

PyMethodDef pkgfiles_methods[] = {
    {"get_package_files", get_package_files, METH_VARARGS,
     "Get package files list"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef pkgfiles_module = {
    PyModuleDef_HEAD_INIT,
    "pkgfiles",                     // m_name
    "Pkgfiles binding for python",  // m_doc
    -1,                             // m_size: no per-interpreter state
    pkgfiles_methods,               // m_methods
    nullptr,                        // m_slots
    nullptr,                        // m_traverse
    nullptr,                        // m_clear
    nullptr,                        // m_free
};

}  // namespace

// Interpreter exit hook: frees the RPM configuration read at import.
extern "C" __attribute__((visibility("default"))) void desctruct_pkgfiles(void) {
    rpmFreeRpmrc();
}

PyMODINIT_FUNC PyInit_pkgfiles(void) {
    PyObject *module = PyModule_Create2(&pkgfiles_module, module_api_version);
    if (module == nullptr) {
        return nullptr;
    }
    if (rpmReadConfigFiles(nullptr, nullptr) != 0) {
        PyErr_SetString(PyExc_TypeError, "RPM read config files error.");
        Py_DECREF(module);
        return nullptr;
    }
    static_cast<void>(Py_AtExit(desctruct_pkgfiles));
    return module;
}

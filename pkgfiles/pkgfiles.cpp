// pkgfiles: lists the file paths that the RPM database records for the
// installed packages of one name.
//
// The RPM configuration is read once at import and freed by an interpreter
// exit hook. Every call builds and frees its own transaction set and
// iterator. librpm is not safe to use from several threads at once, so the
// module serialises its own use of it with one mutex; the interpreter lock is
// released meanwhile, so a slow or locked database stalls only the callers
// that wait for it, not the other threads of the interpreter.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fcntl.h>
#include <rpm/header.h>
#include <rpm/rpmdb.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmlog.h>
#include <rpm/rpmmacro.h>
#include <rpm/rpmtag.h>
#include <rpm/rpmtd.h>
#include <rpm/rpmts.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// Version of the module-creation interface the module is built against.
constexpr int module_api_version = 1013;

// Taken only while the interpreter lock is released, so that it is never
// waited for while holding the interpreter lock: no lock-order deadlock with
// a thread that holds this one and wants the interpreter lock back.
std::mutex rpm_mutex;
// Set under rpm_mutex once the exit hook has freed the configuration.
bool rpm_config_freed = false;

struct ts_deleter {
    void operator()(rpmts ts) const { rpmtsFree(ts); }
};
struct iterator_deleter {
    void operator()(rpmdbMatchIterator it) const { rpmdbFreeIterator(it); }
};
struct td_deleter {
    void operator()(rpmtd td) const
    {
        rpmtdFreeData(td);
        rpmtdFree(td);
    }
};
struct c_string_deleter {
    void operator()(char *text) const { std::free(text); }
};

// What the librpm half of a call found, handed to the half that builds the
// Python objects.
struct lookup {
    enum class outcome { found, not_installed, open_failed, out_of_memory, shut_down };
    outcome result = outcome::not_installed;
    std::vector<std::string> paths;
    std::string error;
};

// The first message librpm logged after it had `before` records. Its
// messages are one line each; they are read from the end of the record
// list, so an odd older record cannot shift them.
std::string first_new_log_message(int before)
{
    const int added = rpmlogGetNrecs() - before;
    if (added <= 0) {
        return {};
    }
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *out = open_memstream(&text, &size);
    if (out == nullptr) {
        return {};
    }
    rpmlogPrint(out);
    std::fclose(out);
    std::string all(text, size);
    std::free(text);

    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() < static_cast<std::size_t>(added)) {
        return {};
    }
    std::string message = lines[lines.size() - static_cast<std::size_t>(added)];
    message.erase(0, message.find_first_not_of(' '));
    message.erase(message.find_last_not_of(' ') + 1);
    return message;
}

// Opens the database for reading; a failure is told apart from an empty
// answer, with librpm's reason where it logged one.
bool open_database(rpmts ts, std::string &error)
{
    const int records_before = rpmlogGetNrecs();
    if (rpmtsOpenDB(ts, O_RDONLY) == 0) {
        return true;
    }
    const std::unique_ptr<char, c_string_deleter> dbpath(rpmExpand("%{_dbpath}", nullptr));
    error = std::string("cannot open the RPM database in ") + (dbpath ? dbpath.get() : "?");
    const std::string reason = first_new_log_message(records_before);
    if (!reason.empty()) {
        error += ": " + reason;
    }
    return false;
}

// The librpm half of a call. Runs without the interpreter lock and touches
// no Python object.
void find_files(const char *name, lookup &found)
{
    const std::lock_guard<std::mutex> guard(rpm_mutex);
    if (rpm_config_freed) {
        found.result = lookup::outcome::shut_down;
        return;
    }
    try {
        const std::unique_ptr<rpmts_s, ts_deleter> ts(rpmtsCreate());
        if (!open_database(ts.get(), found.error)) {
            found.result = lookup::outcome::open_failed;
            return;
        }
        const std::unique_ptr<rpmdbMatchIterator_s, iterator_deleter> it(
            rpmtsInitIterator(ts.get(), RPMDBI_NAME, name, std::strlen(name)));
        if (it == nullptr || rpmdbGetIteratorCount(it.get()) <= 0) {
            return;
        }
        Header h = nullptr;
        while ((h = rpmdbNextIterator(it.get())) != nullptr) {
            // The header belongs to the iterator; only the container is ours.
            const std::unique_ptr<rpmtd_s, td_deleter> paths(rpmtdNew());
            // A package without files leaves the container empty; nothing
            // else is reported by the fetch, so its result is not needed.
            static_cast<void>(headerGet(h, RPMTAG_FILENAMES, paths.get(), HEADERGET_EXT));
            const char *path = nullptr;
            rpmtdInit(paths.get());
            while ((path = rpmtdNextString(paths.get())) != nullptr) {
                found.paths.emplace_back(path);
            }
        }
        found.result = lookup::outcome::found;
    } catch (const std::bad_alloc &) {
        found.paths = {};
        found.result = lookup::outcome::out_of_memory;
    }
}

// Builds the answer from the paths; returns nothing, with the exception set,
// when a path cannot become a text (for instance it is not valid UTF-8).
PyObject *to_list(const std::vector<std::string> &paths, PyObject *list)
{
    for (const std::string &path : paths) {
        PyObject *text = PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
        const bool ok = text != nullptr && PyList_Append(list, text) == 0;
        Py_XDECREF(text);  // the list holds the only remaining reference
        if (!ok) {
            Py_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

PyObject *get_package_files(PyObject * /*self*/, PyObject *args)
{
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

    // `name` stays valid without the interpreter lock: the argument tuple
    // keeps its text alive for the whole call.
    lookup found;
    Py_BEGIN_ALLOW_THREADS
    find_files(name, found);
    Py_END_ALLOW_THREADS

    switch (found.result) {
    case lookup::outcome::found:
        return to_list(found.paths, list);
    case lookup::outcome::not_installed:
        Py_DECREF(list);
        Py_RETURN_NONE;
    case lookup::outcome::open_failed:
        Py_DECREF(list);
        PyErr_SetString(PyExc_OSError, found.error.c_str());
        return nullptr;
    case lookup::outcome::out_of_memory:
        Py_DECREF(list);
        return PyErr_NoMemory();
    case lookup::outcome::shut_down:
        break;
    }
    Py_DECREF(list);
    PyErr_SetString(PyExc_RuntimeError, "the RPM configuration has been freed");
    return nullptr;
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

// Interpreter exit hook: frees the RPM configuration read at import. A daemon
// thread may still be inside librpm at exit; the configuration is then left
// to the end of the process instead of being freed under it, and the exit is
// not held up by a database that another process keeps locked.
extern "C" __attribute__((visibility("default"))) void desctruct_pkgfiles(void) {
    if (rpm_mutex.try_lock()) {
        rpmFreeRpmrc();
        rpm_config_freed = true;
        rpm_mutex.unlock();
    }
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

# The daemon's own core: entry, command line, dispatch, pipeline, reloads.
add_library(penbox_core STATIC
  options.cpp clock.cpp signals.cpp reload_debouncer.cpp rule_keeper.cpp dispatch.cpp pipeline.cpp)
target_link_libraries(penbox_core PUBLIC penbox_base penbox_auditd penbox_watcher penbox_docroots penbox_handler
  PRIVATE penbox_warnings)

add_executable(penbox-docroots-monitoring main.cpp)
target_link_libraries(penbox-docroots-monitoring PRIVATE penbox_core penbox_warnings)
install(TARGETS penbox-docroots-monitoring RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

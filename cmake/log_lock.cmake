# The log's lock file as every host takes it (src/dos/log_lock/): the owner's line, its
# judgement and a dry run's words for it, under the back end of the build, which links it.
# Its headers stand in an include tree of their own, reached by linking it.
add_library(quibrel_log_lock STATIC src/dos/log_lock/owner.cc src/dos/log_lock/outlook.cc)
set(quibrel_log_lock_tree ${CMAKE_BINARY_DIR}/include/log_lock)
file(MAKE_DIRECTORY ${quibrel_log_lock_tree}/dos/log_lock)
foreach(header owner.h outlook.h)
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/dos/log_lock/${header}
       ${quibrel_log_lock_tree}/dos/log_lock/${header} SYMBOLIC)
endforeach()
target_include_directories(quibrel_log_lock PUBLIC ${quibrel_log_lock_tree})
target_link_libraries(quibrel_log_lock PUBLIC quibrel_dos)
target_link_libraries(quibrel_dos_host PUBLIC quibrel_log_lock)

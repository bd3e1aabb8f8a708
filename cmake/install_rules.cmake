# Programs and manual pages installed as Debian's own tools install them, so that the
# package (cpack -G DEB) is one lintian accepts and the same sources give the same bytes.
find_program(QUIBREL_GZIP gzip REQUIRED)

# Installs a program into bin. An install that strips (cmake --install --strip, cpack) takes
# out the compiler's notes too (.comment, .note), as dh_strip does.
function(quibrel_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT CMAKE_STRIP)
    return()
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(directory "${CMAKE_INSTALL_BINDIR}")
  else()
    set(directory "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
  endif()
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(
        COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}${directory}/$<TARGET_FILE_NAME:${target}>\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endfunction()

# Compresses a file into the build directory when the build runs, with gzip -9n (no name,
# no time stamp in it).
function(quibrel_compress input output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c [["$1" -9n <"$2" >"$3.new" && mv "$3.new" "$3"]] sh ${QUIBREL_GZIP}
            ${input} ${output}
    DEPENDS ${input}
    VERBATIM)
endfunction()

# Installs a manual page (NAME.SECTION) compressed, into its section's directory.
function(quibrel_install_manual_page page)
  get_filename_component(name ${page} NAME)
  get_filename_component(extension ${page} LAST_EXT)
  string(SUBSTRING "${extension}" 1 1 section)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/man)
  quibrel_compress(${CMAKE_CURRENT_SOURCE_DIR}/${page} ${compressed})
  add_custom_target(manual_page_${name} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

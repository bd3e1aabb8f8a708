# The Windows release archive (cpack, or the package target, in a windows build):
# quibrel-VERSION-windows-x86_64.zip, one directory that runs from wherever it is unpacked:
# the programs, the manual pages as HTML and plain text, README, LICENSE and CHANGELOG with
# CR LF line ends, and the example tree with its configuration file and its hook. Its files
# are the windows component's alone: the Debian documents stay out of it.
if(NOT WIN32)
  return()
endif()
find_program(QUIBREL_MANDOC mandoc REQUIRED)  # Debian: mandoc
set(quibrel_windows_documents ${CMAKE_BINARY_DIR}/windows-documents)
file(MAKE_DIRECTORY ${quibrel_windows_documents})
set(quibrel_windows_document_script ${CMAKE_SOURCE_DIR}/packaging/windows-document.sh)

# Makes OUTPUT (in the documents directory) of the source file INPUT as windows-document.sh
# KIND does, and puts it into the archive's DESTINATION.
function(quibrel_windows_document kind input output destination)
  set(made ${quibrel_windows_documents}/${output})
  add_custom_command(OUTPUT ${made}
    COMMAND sh ${quibrel_windows_document_script} ${kind} ${QUIBREL_MANDOC}
            ${CMAKE_SOURCE_DIR}/${input} ${made}
    DEPENDS ${quibrel_windows_document_script} ${input}
    VERBATIM)
  string(MAKE_C_IDENTIFIER "windows_${output}" target)
  add_custom_target(${target} ALL DEPENDS ${made})
  install(FILES ${made} DESTINATION ${destination} COMPONENT windows EXCLUDE_FROM_ALL)
endfunction()

# A program and its manual page (doc/PROGRAM.1), as HTML and as text, in doc/.
function(quibrel_windows_program target)
  install(TARGETS ${target} RUNTIME DESTINATION . COMPONENT windows EXCLUDE_FROM_ALL)
  quibrel_windows_document(manual-html doc/${target}.1 ${target}.1.html doc)
  quibrel_windows_document(manual-text doc/${target}.1 ${target}.1.txt doc)
endfunction()

quibrel_windows_program(quibrel)
quibrel_windows_program(quibrel-check)
quibrel_windows_document(text README.md README.txt .)
quibrel_windows_document(text LICENSE LICENSE.txt .)
quibrel_windows_document(text CHANGELOG.md CHANGELOG.txt .)
# The example tree and its hook.bat; a POSIX shell hook beside them is not for Windows.
install(DIRECTORY examples/ DESTINATION example COMPONENT windows EXCLUDE_FROM_ALL
        PATTERN "*.sh" EXCLUDE)

# quibrel-report, where the build has it: its target may be defined after this file is
# read, so it is looked for once the whole project has been.
function(quibrel_windows_report)
  if(TARGET quibrel-report)
    quibrel_windows_program(quibrel-report)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL quibrel_windows_report)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};windows;/")

# quibrel-report: reads the log back. It needs no DOS layer: it reads plain files and
# standard input through the C++ library, with CLI11 for its options and fmt for its texts
# (both compiled in from their headers: Debian's libcli11-dev and libfmt-dev, the latter
# header-only, so the program stays static and the Windows build needs no fmt of its own).
find_path(QUIBREL_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          DOC "CLI11's headers (Debian: libcli11-dev)")
find_path(QUIBREL_FMT_INCLUDE fmt/format-inl.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          DOC "fmt's headers (Debian: libfmt-dev)")
if(NOT QUIBREL_CLI11_INCLUDE OR NOT QUIBREL_FMT_INCLUDE)
  message(FATAL_ERROR "quibrel-report needs CLI11 and fmt: apt-get install libcli11-dev libfmt-dev")
endif()
# Only these two libraries' folders, linked into a tree of their own: /usr/include itself
# would bring the build machine's C library into a cross build.
set(report_libraries ${CMAKE_BINARY_DIR}/include/report-libraries)
file(MAKE_DIRECTORY ${report_libraries})
file(CREATE_LINK ${QUIBREL_CLI11_INCLUDE}/CLI ${report_libraries}/CLI SYMBOLIC)
file(CREATE_LINK ${QUIBREL_FMT_INCLUDE}/fmt ${report_libraries}/fmt SYMBOLIC)

add_library(quibrel_report STATIC
  src/report/bulletin.cc
  src/report/byte_index.cc
  src/report/date_time.cc
  src/report/entry.cc
  src/report/formats.cc
  src/report/html.cc
  src/report/input.cc
  src/report/log_parts.cc
  src/report/log_reader.cc
  src/report/name_counts.cc
  src/report/output_file.cc
  src/report/tally.cc
  src/report/text.cc
  src/report/views.cc)
if(WIN32)
  target_sources(quibrel_report PRIVATE src/report/host_windows.cc)
else()
  target_sources(quibrel_report PRIVATE src/report/host_posix.cc)
endif()
quibrel_headers(quibrel_report report PUBLIC
  bulletin.h byte_index.h date_time.h entry.h formats.h host.h html.h input.h log_parts.h log_reader.h name_counts.h output_file.h
  tally.h text.h views.h)
target_include_directories(quibrel_report SYSTEM PUBLIC ${report_libraries})
find_package(Threads REQUIRED)  # a big log is read by several threads
target_link_libraries(quibrel_report PUBLIC Threads::Threads)
target_compile_definitions(quibrel_report PUBLIC FMT_HEADER_ONLY)
# GCC 12 warns falsely inside libstdc++ on optimised string concatenation (its bug 105651).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(quibrel_report PUBLIC -Wno-restrict)
endif()

add_executable(quibrel-report src/report/main.cc)
target_link_libraries(quibrel-report PRIVATE quibrel_report)
target_compile_definitions(quibrel-report PRIVATE QUIBREL_VERSION="${PROJECT_VERSION}")
if(NOT QUIBREL_SANITIZE AND NOT QUIBREL_FUZZ)
  target_link_options(quibrel-report PRIVATE -static -Wl,--gc-sections)
endif()
if(WIN32)
  target_link_options(quibrel-report PRIVATE -static-libgcc -static-libstdc++ $<$<CONFIG:Release>:-s>)
endif()
quibrel_install_program(quibrel-report)
quibrel_install_manual_page(doc/quibrel-report.1)

if(QUIBREL_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_executable(report_unit_tests tests/report/parser_test.cc)
  target_link_libraries(report_unit_tests PRIVATE quibrel_report ${gtest_libraries})
  gtest_discover_tests(report_unit_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endif()

if(QUIBREL_FUZZ)
  target_compile_options(quibrel_report PRIVATE -fsanitize=fuzzer-no-link ${fuzz_sanitizers})
  set_property(TARGET quibrel-report PROPERTY LINK_OPTIONS -fsanitize=address,undefined)
  add_executable(fuzz_report_parser tests/fuzz/fuzz_report_parser.cc)
  target_compile_options(fuzz_report_parser PRIVATE -fsanitize=fuzzer ${fuzz_sanitizers})
  target_link_options(fuzz_report_parser PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_report_parser PRIVATE quibrel_report)
endif()

if(QUIBREL_TESTS AND NOT CMAKE_CROSSCOMPILING)
  # The built program run as a sysop runs it (quibrel-report.exe under Wine too: the windows
  # test preset's QUIBREL_BINARY).
  foreach(case views errors bulletin html counts interrupt parts)
    add_test(NAME report.${case}
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/report/report_test.sh
                     $<TARGET_FILE:quibrel-report> ${case})
    set_tests_properties(report.${case} PROPERTIES LABELS e2e)
  endforeach()
endif()

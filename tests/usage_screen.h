// The usage screen's bytes on redirected standard output, as every test expects them.
#pragma once

namespace testing_support {

inline constexpr const char* usage_screen_bytes =
    "\r\n"
    "Quibrel.EXE  version  1 \r\n"
    "Copyright (C) The quibrel developers. All rights reserved.\r\n"
    "\r\n"
    "\r\n"
    "Usage:\r\n"
    "\r\n"
    "quibrel config_filename upload_filename\r\n"
    "\r\n"
    "     config_filename is the name of the configuration file.\r\n"
    "     upload_filename is the name of the uploaded file.\r\n"
    "\r\n";

}  // namespace testing_support

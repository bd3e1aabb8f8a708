// Reports a run gives on a live host that README.md's Troubleshooting table explains: each
// fault made to happen, quibrel's report and address as the row quotes them, the tree left
// as it was, and the row there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_support.h"

namespace quibrel_e2e {
namespace {

struct ReportCase {
  const char* name;
  void (*make)(const fs::path& root);
  std::vector<std::string> environment = {};
  bool as_nobody = false;  // run as an ordinary user: permissions bind
  const char* report;      // the report's text and its address
  const char* address;
  const char* row;  // the row's symptom, as README.md has it
};
void PrintTo(const ReportCase& row, std::ostream* out) { *out << row.name; }

const ReportCase reports[] = {
    {.name = "lock_file_in_a_directory_the_user_may_not_write",
     .make =
         [](const fs::path& r) {
           fs::permissions(r / "quibrel.log", fs::perms::all & ~fs::perms::owner_exec &
                                                  ~fs::perms::group_exec & ~fs::perms::others_exec);
           fs::permissions(r, fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
         },
     .environment = {"QUIBREL_LOCKING=file"},
     .as_nobody = true,
     .report = "Path/File access error",
     .address = "1F2A:0073",
     .row = "`Path/File access error ... at address 1F2A:0073`"},
};

// The symptoms of README.md's Troubleshooting rows.
std::vector<std::string> readme_symptoms() {
  std::ifstream readme(fs::path(QUIBREL_EXAMPLES).parent_path() / "README.md");
  std::vector<std::string> symptoms;
  bool in_table = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.starts_with("## ")) in_table = line == "## Troubleshooting";
    if (in_table && line.starts_with("| ")) symptoms.push_back(line.substr(2, line.find(" | ") - 2));
  }
  return symptoms;
}

using Report = QuibrelWith<ReportCase>;

TEST_P(Report, HasItsTroubleshootingRow) {
  const ReportCase& row = GetParam();
  SKIP_UNDER_WINE("links and permissions of a POSIX host");
  if (row.as_nobody && geteuid() != 0) GTEST_SKIP() << "runs as another user: needs root";
  host_tree(root());
  put("quibrel.log", "Earlier uploaded A.ZIP at 01:02:03 on 01-02-2003\r\n");
  row.make(root());
  Snapshot before = snapshot(root());
  Options options;
  options.environment = row.environment;
  if (row.as_nobody) options.user = 65534;
  Result result = quibrel(job, options);
  EXPECT_EQ(result.ending, "exit 255");
  std::string address;
  EXPECT_TRUE(is_report(result.out, row.report, &address));
  EXPECT_EQ(address, row.address);
  EXPECT_EQ(snapshot(root()), before) << "the tree is as it was";
  std::vector<std::string> symptoms = readme_symptoms();
  EXPECT_NE(std::find(symptoms.begin(), symptoms.end(), row.row), symptoms.end())
      << "README.md's Troubleshooting table has no row " << row.row;
}

INSTANTIATE_TEST_SUITE_P(e2e, Report, ::testing::ValuesIn(reports), row_name);

}  // namespace
}  // namespace quibrel_e2e

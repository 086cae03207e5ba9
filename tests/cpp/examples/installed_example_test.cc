// The README's C++ example, built against the SDK as cmake --install lays it out and run against the
// stand-in service.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "stand_in_fixture.h"
#include "test_support.h"

extern char** environ;

namespace vek_test {
namespace {

namespace fs = std::filesystem;

const std::string kExampleDir = std::string(VEK_SOURCE_DIR) + "/examples/cpp";
const std::string kWork = std::string(VEK_BINARY_DIR) + "/installed-example";

// Runs args with standard output and error in log_path and the extra variables added to the
// environment; the exit status, or -1 when the program did not run or did not exit.
int run(const std::vector<std::string>& args, const std::string& log_path,
        const std::vector<std::string>& extra_env = {}) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp(extra_env.size());
  for (size_t i = 0; i < extra_env.size(); ++i) envp[i] = const_cast<char*>(extra_env[i].c_str());
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(InstalledExampleTest, ReadmeShowsTheExampleAsItIs) {
  const std::string readme = read_file(std::string(VEK_SOURCE_DIR) + "/README.md");
  const std::string source = read_file(kExampleDir + "/main.cc");
  const std::string cmake = read_file(kExampleDir + "/CMakeLists.txt");
  ASSERT_FALSE(source.empty());
  ASSERT_FALSE(cmake.empty());
  EXPECT_NE(std::string::npos, readme.find("```cpp\n" + source + "```\n"));
  EXPECT_NE(std::string::npos, readme.find("```cmake\n" + cmake + "```\n"));
}

class InstalledExampleRunTest : public StandInTest {};

TEST_F(InstalledExampleRunTest, BuildsAgainstTheInstalledSdkAndTalksToTheService) {
  const std::string prefix = kWork + "/prefix";
  const std::string build = kWork + "/build";
  fs::remove_all(kWork);
  fs::create_directories(kWork);
  const std::string log = kWork + "/step.log";

  ASSERT_EQ(0, run({VEK_CMAKE_COMMAND, "--install", VEK_BINARY_DIR, "--prefix", prefix}, log)) << read_file(log);
  EXPECT_TRUE(fs::exists(prefix + "/include/krosdk/vek/client.h"));
  EXPECT_TRUE(fs::exists(prefix + "/lib/libkrosdk.a"));
  EXPECT_TRUE(fs::exists(prefix + "/lib/cmake/krosdk/krosdkConfig.cmake"));

  ASSERT_EQ(0, run({VEK_CMAKE_COMMAND, "-S", kExampleDir, "-B", build, "-G", VEK_CMAKE_GENERATOR,
                    "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_CXX_COMPILER=" VEK_CXX_COMPILER,
                    "-DCMAKE_BUILD_TYPE=" VEK_BUILD_TYPE, "-DCMAKE_CXX_FLAGS=" VEK_EXAMPLE_FLAGS,
                    "-DCMAKE_EXE_LINKER_FLAGS=" VEK_EXAMPLE_FLAGS},
                   log))
      << read_file(log);
  ASSERT_EQ(0, run({VEK_CMAKE_COMMAND, "--build", build}, log)) << read_file(log);

  const std::string out = kWork + "/example.out";
  ASSERT_EQ(0, run({build + "/vek_example", kStandInBucket}, out,
                   {"VEK_ENDPOINT=" + service->endpoint(), "KRO_ACCESS_KEY_ID=" + service->access_key(),
                    "KRO_SECRET_ACCESS_KEY=" + service->secret_key()}))
      << read_file(out);
  EXPECT_EQ("read back: hello from C++\nlisted: hello/cpp.txt (15 bytes)\n", read_file(out));

  std::vector<std::string> seen;
  for (const Json::Value& record : service->requests()) {
    seen.push_back(record["method"].asString() + " " + record["path"].asString() + " " +
                   std::to_string(record["status"].asInt()));
  }
  const std::string object = std::string("/") + kStandInBucket + "/hello/cpp.txt";
  const std::vector<std::string> expected = {"PUT " + object + " 200", "GET " + object + " 200",
                                             std::string("GET /") + kStandInBucket + " 200",
                                             "DELETE " + object + " 200"};
  EXPECT_EQ(expected, seen);
  std::string data;
  EXPECT_FALSE(service->get_raw(kStandInBucket, "hello/cpp.txt", &data));
}

}  // namespace
}  // namespace vek_test

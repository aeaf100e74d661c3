// An installed or copied brenn finds its module: beside itself, then in
// PREFIX/lib/brenn, then through BRENN_MODULE; when it cannot, it says how
// to name one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/cli/cli_util.h"

namespace {

namespace fs = std::filesystem;

TEST(Install, InstalledAndCopiedProgramsFindTheirModule) {
  cli::TempDir dir;
  const fs::path build = fs::path(cli::ProgramPath()).parent_path();
  const cli::RunResult install =
      cli::Run({"--install", build.string(), "--prefix", dir / "prefix"}, "", 120, "/usr/bin/cmake");
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_TRUE(fs::exists(dir.path / "prefix/lib/brenn/libbrenn.so"));
  EXPECT_TRUE(fs::exists(dir.path / "prefix/include/brenn/module_interface.h"));
  const std::string installed = dir / "prefix/bin/brenn";
  cli::RunResult r = cli::Run({"--version"}, "", 60, installed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("prefix/bin/../lib/brenn/libbrenn.so"), std::string::npos) << r.out;
  // FFmpeg's decoder is installed beside the module and found there.
  EXPECT_TRUE(fs::exists(dir.path / "prefix/lib/brenn/libbrenn_ffmpeg.so"));
  EXPECT_NE(r.out.find("prefix/bin/../lib/brenn/libbrenn_ffmpeg.so"), std::string::npos) << r.out;
  r = cli::Run({"fingerprint", "-q", cli::SamplePath("speech-synthetic-12s.ogg")}, "", 60, installed);
  EXPECT_EQ(r.status, 0) << r.err;

  // Copied alone, it finds nothing and names both ways of pointing at a module.
  fs::create_directories(dir.path / "solo");
  fs::copy_file(installed, dir.path / "solo/brenn");
  const std::string solo = dir / "solo/brenn";
  r = cli::Run({"--version"}, "", 60, solo);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--module"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("BRENN_MODULE"), std::string::npos) << r.err;
  setenv("BRENN_MODULE", (dir / "prefix/lib/brenn/libbrenn.so").c_str(), 1);
  r = cli::Run({"--version"}, "", 60, solo);
  unsetenv("BRENN_MODULE");
  EXPECT_EQ(r.status, 0) << r.err;
  r = cli::Run({"--version", "--module", dir / "prefix/lib/brenn/libbrenn.so"}, "", 60, solo);
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

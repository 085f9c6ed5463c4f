// The link opener against a desktop of its own: an https address reaches the default handler
// that the user's XDG folders name (a recording program), passed as one argument, while a
// non-web address reaches nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/link_opener.hpp"
#include "support/xvfb.hpp"

namespace tvx::shell {
namespace {

using namespace std::chrono_literals;

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read_when_there(const std::filesystem::path& path, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) {
      std::this_thread::sleep_for(50ms);  // the recorder may still be writing
      std::stringstream text;
      text << std::ifstream(path).rdbuf();
      return text.str();
    }
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

TEST(LinkOpener, HandsAnHttpsAddressToTheDefaultHandlerAndNothingElse) {
  // Only our folders are looked in: no handler of the machine can answer instead.
  test::PrivateXdgFolders xdg(/*isolated=*/true);
  const auto record = xdg.root() / "opened.txt";
  const auto recorder = xdg.root() / "record-url";
  write(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + record.string() + ".tmp\"\nmv \"" +
                      record.string() + ".tmp\" \"" + record.string() + "\"\n");
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  write(xdg.data_home() / "applications" / "tvx-recorder.desktop",
        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/file;\n");
  write(xdg.config_home() / "mimeapps.list",
        "[Default Applications]\nx-scheme-handler/http=tvx-recorder.desktop\n"
        "x-scheme-handler/https=tvx-recorder.desktop\nx-scheme-handler/file=tvx-recorder.desktop\n");

  // Refused before any program runs, although a handler exists for the scheme.
  EXPECT_FALSE(open_web_address("file:///etc/passwd"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(record));

  const std::string address = "https://api.tunvexor.example/buy?account=1234123412341234&x=$(touch%20/tmp/no);";
  auto opened = open_web_address(address);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(read_when_there(record), address + "\n");
}

}  // namespace
}  // namespace tvx::shell

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/updater/minisign_verifier.hpp"
#include "platform/updater/release_install.hpp"
#include "platform/updater/release_manifest.hpp"
#include "platform/updater/updater.hpp"
#include "platform/updater/updater_operations.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::MinisignSigner;
using test::TempDir;
using namespace std::chrono_literals;

const std::string kFixtures = QV_PLATFORM_TEST_FIXTURES;

MinisignSigner test_signer() {
  return MinisignSigner(kFixtures + "/updater_test_key.secret");
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The https feed and archive host on 127.0.0.1, certified by the fixtures' own authority.
class LoopbackHttpsServer {
 public:
  LoopbackHttpsServer()
      : server_((kFixtures + "/updater_tls_cert.pem").c_str(), (kFixtures + "/updater_tls_key.pem").c_str()) {}
  ~LoopbackHttpsServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::SSLServer& server() { return server_; }
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(test::wait_until([&] { return server_.is_running(); }));
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
};

struct Entry {
  std::string name;
  int type = AE_IFREG;
  std::string content{};  // the file's bytes, or the link's target
  int mode = 0644;
  bool hard_link = false;
};

// A gzip-compressed tar of the entries, as a release is published.
std::string make_archive(const std::vector<Entry>& entries) {
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  archive_write_add_filter_gzip(writer);
  std::vector<char> buffer(1 << 20);
  std::size_t used = 0;
  archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_perm(entry, item.mode);
    if (item.hard_link) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, item.content.c_str());
    } else {
      archive_entry_set_filetype(entry, item.type);
      if (item.type == AE_IFLNK) archive_entry_set_symlink(entry, item.content.c_str());
      if (item.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
    }
    archive_write_header(writer, entry);
    if (item.type == AE_IFREG && !item.hard_link) archive_write_data(writer, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return std::string(buffer.data(), used);
}

// The platform the tests' feed and archives name.
constexpr std::string_view kTestTarget = "linux-test";

std::vector<Entry> release_entries(const std::string& version, const std::string& program = "") {
  return {{.name = "bin", .type = AE_IFDIR, .mode = 0755},
          {.name = "bin/quorvellin",
           .content = program.empty() ? "#!/bin/sh\necho " + version + "\n" : program,
           .mode = 0755},
          {.name = "release.json", .content = json{{"version", version}, {"target", kTestTarget}}.dump()}};
}

// <prefix>/0.1.6/bin/quorvellin, its release.json and current -> 0.1.6.
struct ReleaseTree {
  TempDir dir;
  fs::path prefix = dir / "quorvellin";
  fs::path program = prefix / "0.1.6" / "bin" / "quorvellin";
  ReleaseTree() {
    fs::create_directories(program.parent_path());
    test::write_file(program, "old program");
    fs::permissions(program, fs::perms::owner_all);
    test::write_file(prefix / "0.1.6" / "release.json", R"({"version": "0.1.6", "target": "linux-x86_64"})");
    // Readable by others but not writable by the group: a shared install's mode.
    fs::permissions(prefix / "0.1.6", fs::perms(0751));
    fs::create_directory_symlink("0.1.6", prefix / "current");
  }
  std::string current() const { return fs::read_symlink(prefix / "current").string(); }
  ReleaseInstall install() const { return *find_release_install(program); }
};

TEST(MinisignSignature, VerifiesBothFormsAndRefusesEveryForgery) {
  const auto signer = test_signer();
  const auto key = parse_minisign_public_key(signer.public_key_base64());
  ASSERT_TRUE(key) << key.error().message();
  // The committed public key is the one of the committed secret.
  const auto committed = parse_minisign_public_key(read_text(kFixtures + "/updater_test_key.pub"));
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->key, key->key);
  EXPECT_EQ(committed->key_id, key->key_id);

  const std::string message = "release archive bytes";
  for (const bool prehashed : {false, true}) {
    const auto verified = verify_minisign_signature(*key, message, signer.sign(message, prehashed, "build 42"));
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(*verified, "build 42");
  }

  const auto with_comment_changed = [&] {
    auto file = MinisignSigner::unbase64(signer.sign(message));
    const auto at = file.find("\ntrusted comment: ") + 1;
    file.replace(at, file.find('\n', at) - at, "trusted comment: something else");
    return MinisignSigner::base64(file);
  }();
  const struct {
    const char* what;
    std::string message;
    std::string signature;
    std::string expected;
  } forgeries[] = {
      {"tampered bytes", message + "!", signer.sign(message), "does not verify"},
      {"tampered bytes, plain form", "x" + message, signer.sign(message, false), "does not verify"},
      {"another key", message, MinisignSigner().sign(message), "signed with another key"},
      {"trusted comment changed", message, with_comment_changed, "trusted comment does not verify"},
      {"not a signature", message, "bm90IGEgc2lnbmF0dXJl", "not a minisign signature"},
  };
  for (const auto& forgery : forgeries) {
    const auto verified = verify_minisign_signature(*key, forgery.message, forgery.signature);
    ASSERT_FALSE(verified) << forgery.what;
    EXPECT_NE(verified.error().message().find(forgery.expected), std::string::npos)
        << forgery.what << ": " << verified.error().message();
  }
  EXPECT_FALSE(parse_minisign_public_key(""));
  EXPECT_FALSE(parse_minisign_public_key("dW50cnVzdGVkIGNvbW1lbnQ6IHgKYWJj"));
}

TEST(ReleaseVersion, OrdersBySemanticVersioning) {
  const std::pair<const char*, const char*> ascending[] = {
      {"0.1.6", "0.1.7"},
      {"0.1.6", "0.2.0"},
      {"0.9.9", "1.0.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.2", "1.0.0-alpha.10"},
      {"1.0.0-2", "1.0.0-beta"},
      {"0.1.9", "0.1.10"},
  };
  for (const auto& [lower, higher] : ascending) {
    EXPECT_LT(*parse_release_version(lower), *parse_release_version(higher)) << lower << " < " << higher;
  }
  EXPECT_EQ(*parse_release_version("v1.2.3+build.5"), *parse_release_version("1.2.3"));
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3+"}) {
    EXPECT_FALSE(parse_release_version(bad)) << bad;
  }
}

TEST(ReleaseManifest, TakesTheRunningPlatformsEntryOverHttpsOnly) {
  const auto manifest = [](const std::string& url) {
    return json{{"version", "v0.2.0"},
                {"notes", "Faster."},
                {"pub_date", "2026-12-01T00:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", "c2ln"}}}}}}
        .dump();
  };
  const auto offer = parse_release_manifest(manifest("https://host/a.tar.gz"), "linux-x86_64");
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_EQ(offer->version.text, "0.2.0");
  EXPECT_EQ(offer->notes, "Faster.");
  EXPECT_EQ(offer->date, "2026-12-01T00:00:00Z");

  EXPECT_EQ(parse_release_manifest(manifest("https://host/a.tar.gz"), "linux-aarch64").error().message(),
            "the update manifest has no release for 'linux-aarch64'");
  EXPECT_EQ(parse_release_manifest(manifest("http://host/a.tar.gz"), "linux-x86_64").error().message(),
            "the update archive address must be an https address");
  EXPECT_FALSE(parse_release_manifest("[]", "linux-x86_64"));
  EXPECT_FALSE(parse_release_manifest(R"({"version": "soon", "platforms": {}})", "linux-x86_64"));
}

TEST(ReleaseInstallLayout, OnlyACopyFromAReleaseArchiveIsOne) {
  ReleaseTree tree;
  const auto found = find_release_install(tree.program);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->prefix, fs::canonical(tree.prefix));
  EXPECT_EQ(found->version, "0.1.6");
  // Reached through the link it is the same copy.
  EXPECT_TRUE(find_release_install(tree.prefix / "current" / "bin" / "quorvellin"));

  // A build tree, a copy whose `current` names another version, a copy
  // without release.json: none of them updates itself.
  TempDir build;
  test::write_file(build / "quorvellin", "built");
  EXPECT_FALSE(find_release_install(build / "quorvellin"));
  fs::create_directories(tree.prefix / "0.1.5" / "bin");
  test::write_file(tree.prefix / "0.1.5" / "bin" / "quorvellin", "older");
  test::write_file(tree.prefix / "0.1.5" / "release.json", R"({"version": "0.1.5"})");
  EXPECT_FALSE(find_release_install(tree.prefix / "0.1.5" / "bin" / "quorvellin"));
  fs::remove(tree.prefix / "0.1.6" / "release.json");
  EXPECT_FALSE(find_release_install(tree.program));
}

TEST(ReleaseArchiveInstall, SwapsCurrentAndKeepsTheOldVersion) {
  ReleaseTree tree;
  const auto program =
      install_release_archive(tree.install(), make_archive(release_entries("0.2.0")), "0.2.0", kTestTarget);
  ASSERT_TRUE(program) << program.error().message();
  EXPECT_EQ(*program, fs::canonical(tree.prefix) / "current" / "bin" / "quorvellin");
  EXPECT_EQ(tree.current(), "0.2.0");
  EXPECT_EQ(read_text(tree.prefix / "current" / "bin" / "quorvellin"), "#!/bin/sh\necho 0.2.0\n");
  EXPECT_NE(fs::status(*program).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(read_text(tree.program), "old program");
  // Others of a shared install can still start the new version.
  EXPECT_EQ(fs::status(tree.prefix / "0.2.0").permissions(), fs::perms(0751));
  // Nothing half-made is left beside the versions.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tree.prefix)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.1.6", "0.2.0", "current"}));
}

TEST(ReleaseArchiveInstall, RefusesArchivesThatLeaveTheirFolderOrLackTheProgram) {
  const auto with = [](std::vector<Entry> extra) {
    auto entries = release_entries("0.2.0");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  // A gzip stream cut off inside a header, for which libarchive gives no reason.
  const std::string cut_short(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xd5\x41\x0f\xc1\x30\x18\xc6\xf1\x9e\x7d\x8a\xaa\x2b"
      "\xd3\xcd\x5a\xe2\xcb\x08\xd2\x30\x59\xba\x58\x0d\x89\xf8\xee\x3a\x37\xc2\x71\x48\xfc\x7f\x97\xb7"
      "\xe9\xa5\x49\x9f\x3e\xe9\xaa\xf0\x63\xd1\x31\x1d\x4d\x8d\xb9\xcf\xe8\x79\xbe\x58\x5b\x93\x1a\x21"
      "\x8d\xf8\x80\x26\x1c\x96\x75\x3c\x52\xfc\xa7\x55\xcc\x7f\xdf\x54\xf5\xd1\x95\x65\xe1\xbf\x94\x7f"
      "\x36\x79\xcc\x3f\xd5\x76\x62\x85\xd4\xe4\xdf\xb9\x41\x7f\xdc\xe9\x03\x3e\x81\xb0\xed\x62\x69\x6e"
      "\x2f\x00\x00\x00\x00\x00\x00",
      127);
  const struct {
    const char* what;
    std::vector<Entry> entries;
    std::string raw = {};
  } cases[] = {
      {"an entry climbing out", with({{.name = "../escaped", .content = "x"}})},
      {"an entry in a folder climbing out", with({{.name = "bin/../../escaped", .content = "x"}})},
      {"an absolute entry", with({{.name = "/tmp/escaped-by-update", .content = "x"}})},
      {"a link out", with({{.name = "lib", .type = AE_IFLNK, .content = "../../outside"}})},
      {"an absolute link", with({{.name = "lib", .type = AE_IFLNK, .content = "/etc"}})},
      {"a link climbing after a part", with({{.name = "lib", .type = AE_IFLNK, .content = "bin/../.."}})},
      {"a file written through a link",
       with({{.name = "up", .type = AE_IFLNK, .content = "bin"}, {.name = "up/other", .content = "x"}})},
      {"a hard link out", with({{.name = "hard", .content = "../outside", .hard_link = true}})},
      {"a pipe", with({{.name = "pipe", .type = AE_IFIFO}})},
      {"no program", {{.name = "release.json", .content = R"({"version": "0.2.0"})"}}},
      {"another version's release file", release_entries("0.3.0")},
      {"not an archive", {}},
      {"an archive cut short without a reason", {}, cut_short},
  };
  for (const auto& item : cases) {
    ReleaseTree tree;
    test::write_file(tree.dir / "outside", "kept");
    const auto bytes = !item.raw.empty()      ? item.raw
                       : item.entries.empty() ? std::string("not an archive")
                                              : make_archive(item.entries);
    const auto installed = install_release_archive(tree.install(), bytes, "0.2.0", kTestTarget);
    ASSERT_FALSE(installed) << item.what;
    EXPECT_FALSE(installed.error().message().empty()) << item.what;
    EXPECT_EQ(tree.current(), "0.1.6") << item.what;
    EXPECT_FALSE(fs::exists(tree.prefix / "0.2.0")) << item.what;
    EXPECT_FALSE(fs::exists(tree.dir / "escaped")) << item.what;
    EXPECT_FALSE(fs::exists("/tmp/escaped-by-update")) << item.what;
    EXPECT_EQ(read_text(tree.dir / "outside"), "kept") << item.what;
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tree.prefix)) ++left;
    EXPECT_EQ(left, 2u) << item.what;  // 0.1.6 and current
  }
}

// The first bytes of the running program: an ELF header of this machine.
std::string this_machines_elf_header() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::string head(64, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  return head;
}

// A release for another machine, or that cannot say what it is, is refused
// before anything changes: the next start must find a program it can run.
TEST(ReleaseArchiveInstall, RefusesAReleaseForAnotherMachine) {
  const auto with_release_file = [](std::string text) {
    auto entries = release_entries("0.2.0");
    entries.back().content = std::move(text);
    return entries;
  };
  std::string other_machine = this_machines_elf_header();
  other_machine[18] = static_cast<char>(183);  // EM_AARCH64, little-endian
  other_machine[19] = 0;
  std::string large_release =
      json{{"version", "0.2.0"}, {"target", kTestTarget}, {"notes", std::string(70'000, 'x')}}.dump();
  const struct {
    const char* what;
    std::vector<Entry> entries;
    std::string expected;
  } cases[] = {
      {"another target", with_release_file(R"({"version": "0.2.0", "target": "linux-aarch64"})"),
       "names the target 'linux-aarch64', not 'linux-test'"},
      {"no target", with_release_file(R"({"version": "0.2.0"})"), "names the target '', not 'linux-test'"},
      {"a program for another machine", release_entries("0.2.0", other_machine), "is built for another machine"},
      {"a program nothing can start", release_entries("0.2.0", std::string("\x00\x01binary", 8)),
       "is not a program this machine can start"},
      {"an oversized release file", with_release_file(large_release), "its release.json is larger than 64 KiB"},
      {"a release file that is no object", with_release_file("[1]"), "its release.json is not a JSON object"},
  };
  for (const auto& item : cases) {
    ReleaseTree tree;
    const auto installed = install_release_archive(tree.install(), make_archive(item.entries), "0.2.0", kTestTarget);
    ASSERT_FALSE(installed) << item.what;
    EXPECT_NE(installed.error().message().find(item.expected), std::string::npos)
        << item.what << ": " << installed.error().message();
    EXPECT_EQ(tree.current(), "0.1.6") << item.what;
    EXPECT_FALSE(fs::exists(tree.prefix / "0.2.0")) << item.what;
  }
  // A program built like the running one passes the machine check; this one
  // is only a header, so it is then refused for not saying its version.
  ReleaseTree tree;
  const auto installed = install_release_archive(
      tree.install(), make_archive(release_entries("0.2.0", this_machines_elf_header())), "0.2.0", kTestTarget);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(),
            "the update archive was refused: its program 'bin/quorvellin' does not report its version");
  EXPECT_EQ(tree.current(), "0.1.6");
}

// The unpacked program is asked for its version before the switch: one that
// says another version than its release.json would be offered the same
// release again at every check after the restart.
TEST(ReleaseArchiveInstall, RefusesAProgramThatReportsAnotherVersion) {
  const struct {
    const char* what;
    std::string program;
    std::string expected;  // empty: installed
  } cases[] = {
      {"an older version", "#!/bin/sh\necho 0.1.6\n", "reports version '0.1.6', not '0.2.0'"},
      {"no version", "#!/bin/sh\nexit 0\n", "reports version '', not '0.2.0'"},
      {"a program that fails", "#!/bin/sh\necho 0.2.0; exit 3\n", "does not report its version"},
      {"a program that never answers", "#!/bin/sh\nexec sleep 600\n", "does not report its version"},
      {"the version and its flag", "#!/bin/sh\n[ \"$1\" = --version ] && echo 0.2.0\n", ""},
  };
  for (const auto& item : cases) {
    ReleaseTree tree;
    const auto installed = install_release_archive(tree.install(), make_archive(release_entries("0.2.0", item.program)),
                                                   "0.2.0", kTestTarget);
    if (item.expected.empty()) {
      ASSERT_TRUE(installed) << item.what << ": " << installed.error().message();
      EXPECT_EQ(tree.current(), "0.2.0");
      continue;
    }
    ASSERT_FALSE(installed) << item.what;
    EXPECT_TRUE(installed.error().is_validation()) << item.what;
    EXPECT_NE(installed.error().message().find(item.expected), std::string::npos)
        << item.what << ": " << installed.error().message();
    EXPECT_EQ(tree.current(), "0.1.6") << item.what;
    EXPECT_FALSE(fs::exists(tree.prefix / "0.2.0")) << item.what;
  }
}

// What an install a crash cut short left (a half-unpacked folder, a link not
// yet swapped in) goes at the next start; versions and current stay.
TEST(ReleaseArchiveInstall, AStartRemovesWhatACutShortInstallLeft) {
  ReleaseTree tree;
  fs::create_directories(tree.prefix / ".unpacking-0.2.0-a1B2c3" / "bin");
  test::write_file(tree.prefix / ".unpacking-0.2.0-a1B2c3" / "bin" / "quorvellin", "half");
  fs::create_symlink("0.2.0", tree.prefix / ".current-0badf00d");
  test::write_file(tree.prefix / ".download-Xy12ab", "part of an archive");
  fs::create_directories(tree.prefix / "0.1.5");
  UpdaterSettings settings;
  settings.executable = tree.program;
  const Updater updater(settings);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tree.prefix)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.1.5", "0.1.6", "current"}));
}

TEST(ReleaseArchiveInstall, AFailedSwapLeavesCurrentAsItWas) {
  ReleaseTree tree;
  const auto installed = install_release_archive(
      tree.install(), make_archive(release_entries("0.2.0")), "0.2.0", kTestTarget,
      [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::io_error); });
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().message().find("could not switch 'current' to version '0.2.0'"), std::string::npos);
  EXPECT_EQ(tree.current(), "0.1.6");
  EXPECT_FALSE(fs::exists(tree.prefix / "0.2.0"));
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tree.prefix)) ++left;
  EXPECT_EQ(left, 2u);
}

// The feed, the archive and the updater's settings for one release tree.
struct FeedFixture {
  ReleaseTree tree;
  MinisignSigner signer = test_signer();
  LoopbackHttpsServer server;
  std::atomic<int> requests{0};
  int manifest_status = 200;
  std::string archive = make_archive(release_entries("0.2.0"));
  std::string signature = signer.sign(archive);

  FeedFixture() {
    server.server().Get("/downloads/updater/latest.json", [this](const httplib::Request&, httplib::Response& reply) {
      ++requests;
      reply.status = manifest_status;
      if (manifest_status != 200) return;
      reply.set_content(
          json{{"version", "0.2.0"},
               {"notes", "New things."},
               {"pub_date", "2026-12-01T00:00:00Z"},
               {"platforms",
                {{"linux-test", {{"url", server.url("/quorvellin-0.2.0.tar.gz")}, {"signature", signature}}}}}}
              .dump(),
          "application/json");
    });
    server.server().Get("/quorvellin-0.2.0.tar.gz", [this](const httplib::Request&, httplib::Response& reply) {
      ++requests;
      reply.set_content(archive, "application/gzip");
    });
    server.start();
  }

  UpdaterSettings settings(fs::path executable = {}) {
    return {.endpoint = server.url("/downloads/updater/latest.json"),
            .pubkey = signer.public_key_base64(),
            .ca_file = fs::path(kFixtures + "/updater_tls_cert.pem"),
            .current_version = "0.1.6",
            .target = "linux-test",
            .executable = executable.empty() ? tree.program : executable};
  }
};

TEST(Updater, ChecksTheFeedOverVerifiedHttps) {
  FeedFixture feed;
  Updater updater(feed.settings());
  const auto found = updater.check();
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version.text, "0.2.0");
  EXPECT_EQ((*found)->notes, "New things.");

  // Up to date: a 204, or nothing newer than the running version.
  feed.manifest_status = 204;
  EXPECT_FALSE(updater.check()->has_value());
  feed.manifest_status = 200;
  auto same = feed.settings();
  same.current_version = "0.2.0";
  EXPECT_FALSE(Updater(same).check()->has_value());

  feed.manifest_status = 500;
  EXPECT_EQ(updater.check().error().message(), kUpdateEndpointStatusError);

  // A peer the trusted authorities do not certify is not asked anything.
  auto untrusted = feed.settings();
  untrusted.ca_file.reset();
  EXPECT_FALSE(Updater(untrusted).check());
}

TEST(Updater, WithoutAKeyOrHttpsNothingIsRequested) {
  FeedFixture feed;
  auto unkeyed = feed.settings();
  unkeyed.pubkey.clear();
  Updater without_key(unkeyed);
  EXPECT_EQ(without_key.check().error().message(), kUpdaterNotConfigured);
  ReleaseOffer offer{.version = *parse_release_version("0.2.0"),
                     .url = feed.server.url("/quorvellin-0.2.0.tar.gz"),
                     .signature = feed.signature};
  EXPECT_EQ(without_key.download(offer, {}).error().message(), kUpdaterNotConfigured);
  auto plain = feed.settings();
  plain.endpoint = "http://127.0.0.1:9/downloads/updater/latest.json";
  EXPECT_FALSE(Updater(plain).check());
  EXPECT_EQ(feed.requests.load(), 0);
}

TEST(Updater, OtherCopiesCheckButRefuseToDownloadOrInstall) {
  FeedFixture feed;
  TempDir build;
  test::write_file(build / "quorvellin", "built");
  Updater updater(feed.settings(build / "quorvellin"));
  const auto found = updater.check();
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(updater.download(**found, {}).error().message(), kUpdaterNotReleaseInstall);
  EXPECT_EQ(updater.install(**found, feed.archive).error().message(), kUpdaterNotReleaseInstall);
  EXPECT_EQ(feed.requests.load(), 1);  // the manifest only
}

struct RecordingChannel final : IpcChannel {
  std::vector<json> messages;
  shared::Result<void> send(std::string_view message) override {
    messages.push_back(json::parse(message));
    return {};
  }
};

struct RecordingResponder final : IpcResponder {
  void resolve(std::string) override {}
  void reject(std::string) override {}
};

TEST(UpdaterOperations, CheckDownloadWithProgressAndInstall) {
  FeedFixture feed;
  fs::path started;
  UpdaterOperations operations(Updater(feed.settings()), [&](const fs::path& program) { started = program; });
  auto channel = std::make_shared<RecordingChannel>();
  IpcCall call{.command = "plugin:updater|download",
               .args = std::nullopt,
               .responder = std::make_shared<RecordingResponder>(),
               .open_channel = [&](const json&) -> shared::Result<std::shared_ptr<IpcChannel>> { return channel; }};

  const auto checked = operations.answer("check", json::object(), call);
  ASSERT_TRUE(checked && *checked) << (*checked).error().message();
  EXPECT_EQ((**checked)["version"], "0.2.0");
  EXPECT_EQ((**checked)["currentVersion"], "0.1.6");
  EXPECT_EQ((**checked)["body"], "New things.");
  const auto rid = (**checked)["rid"];

  const auto downloaded = operations.answer("download", {{"rid", rid}, {"onEvent", {{"$channel", 1}}}}, call);
  ASSERT_TRUE(downloaded && *downloaded) << (*downloaded).error().message();
  ASSERT_GE(channel->messages.size(), 3u);
  EXPECT_EQ(channel->messages.front(),
            (json{{"event", "Started"}, {"data", {{"contentLength", feed.archive.size()}}}}));
  EXPECT_EQ(channel->messages.back(), (json{{"event", "Finished"}}));
  std::size_t total = 0;
  for (const auto& message : channel->messages) {
    if (message["event"] == "Progress") total += message["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, feed.archive.size());
  EXPECT_EQ(feed.tree.current(), "0.1.6");  // downloaded, not yet installed
  // The archive waits in a file of its own beside the versions, not in memory.
  const auto downloads = [&feed] {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(feed.tree.prefix)) {
      if (entry.path().filename().string().starts_with(".download-")) files.push_back(test::read_file(entry.path()));
    }
    return files;
  };
  EXPECT_EQ(downloads(), std::vector<std::string>{feed.archive});

  const auto installed = operations.answer("install", {{"rid", rid}, {"bytesRid", (**downloaded)["bytesRid"]}}, call);
  ASSERT_TRUE(installed && *installed) << (*installed).error().message();
  EXPECT_EQ(feed.tree.current(), "0.2.0");
  EXPECT_EQ(started, fs::canonical(feed.tree.prefix) / "current" / "bin" / "quorvellin");
  EXPECT_TRUE(downloads().empty());
}

// The download is given up when its bytes stop coming, or only trickle in a
// few a second, long before its total limit, and leaves no file behind.
TEST(Updater, ADownloadThatStallsIsGivenUp) {
  std::atomic<bool> finished{false};  // outlives the server
  FeedFixture feed;
  feed.server.server().Get("/stalls.tar.gz", [&](const httplib::Request&, httplib::Response& reply) {
    reply.set_content_provider(feed.archive.size(), "application/gzip",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Four bytes a second, for as long as the client reads.
                                 for (int i = 0; i < 5 && !finished.load(); ++i) std::this_thread::sleep_for(50ms);
                                 if (finished.load()) return false;
                                 return sink.write(feed.archive.data() + offset, 1);
                               });
  });
  auto settings = feed.settings();
  settings.download_stall = 1s;
  Updater updater(settings);
  const ReleaseOffer offer{.version = *parse_release_version("0.2.0"),
                           .url = feed.server.url("/stalls.tar.gz"),
                           .signature = feed.signature};
  const auto stalled = updater.download(offer, {});
  finished = true;
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().message().find("made no progress for 1 seconds"), std::string::npos)
      << stalled.error().message();
  for (const auto& entry : fs::directory_iterator(feed.tree.prefix)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".download-")) << entry.path();
  }
}

// A release the install refused is not offered again by this run's checks.
TEST(UpdaterOperations, ARefusedReleaseIsNotOfferedAgain) {
  FeedFixture feed;
  feed.archive = make_archive(release_entries("0.2.0", "#!/bin/sh\necho 0.1.9\n"));
  feed.signature = feed.signer.sign(feed.archive);
  bool started = false;
  UpdaterOperations operations(Updater(feed.settings()), [&](const fs::path&) { started = true; });
  IpcCall call{.command = "plugin:updater|download",
               .args = std::nullopt,
               .responder = std::make_shared<RecordingResponder>(),
               .open_channel = nullptr};
  const auto checked = operations.answer("check", json::object(), call);
  ASSERT_TRUE(checked && *checked);
  const auto rid = (**checked)["rid"];
  const auto downloaded = operations.answer("download", {{"rid", rid}}, call);
  ASSERT_TRUE(downloaded && *downloaded) << (*downloaded).error().message();
  const auto installed = operations.answer("install", {{"rid", rid}, {"bytesRid", (**downloaded)["bytesRid"]}}, call);
  ASSERT_TRUE(installed);
  ASSERT_FALSE(*installed);
  EXPECT_NE((*installed).error().message().find("reports version '0.1.9', not '0.2.0'"), std::string::npos)
      << (*installed).error().message();
  EXPECT_FALSE(started);
  EXPECT_EQ(feed.tree.current(), "0.1.6");

  const auto again = operations.answer("check", json::object(), call);
  ASSERT_TRUE(again && *again) << (*again).error().message();
  EXPECT_TRUE((**again).is_null()) << "the refused release is not offered again";
}

TEST(UpdaterOperations, ATamperedOrForeignSignedArchiveChangesNothing) {
  for (const bool foreign_key : {false, true}) {
    FeedFixture feed;
    if (foreign_key) {
      feed.signature = MinisignSigner().sign(feed.archive);
    } else {
      feed.archive.back() ^= 0x01;  // signed before the change
    }
    bool started = false;
    UpdaterOperations operations(Updater(feed.settings()), [&](const fs::path&) { started = true; });
    IpcCall call{.command = "plugin:updater|download",
                 .args = std::nullopt,
                 .responder = std::make_shared<RecordingResponder>(),
                 .open_channel = nullptr};
    const auto checked = operations.answer("check", json::object(), call);
    ASSERT_TRUE(checked && *checked);
    // The download is refused, so there are no bytes the page could ask to install.
    const auto result = operations.answer("download", {{"rid", (**checked)["rid"]}}, call);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result) << foreign_key;
    EXPECT_EQ(feed.tree.current(), "0.1.6");
    EXPECT_FALSE(fs::exists(feed.tree.prefix / "0.2.0"));
    EXPECT_FALSE(started);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(feed.tree.prefix)) ++entries;
    EXPECT_EQ(entries, 2u) << "only the running version and current";
  }
}

}  // namespace
}  // namespace qv::platform

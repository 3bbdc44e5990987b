/*
 * Checks the local Whisper model store on files in a temporary directory: what the listing
 * reports, which file lengths count as downloaded, how digests are checked and how manifest.json
 * is read and rewritten. Two separate judgements run through the tests. The listing goes by file
 * length, while the lookup of a usable model also needs a matching SHA-1, and a match is recorded
 * in the manifest with the file's size and modification time. Tests that need matching content
 * build FakeModel values with make_model, call bind once the values stay put, and pass the bound
 * entries on instead of the built-in catalogue.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_whisper_model_fixture.hpp"
#include "settings/application/local_whisper_models.hpp"
#include "settings/commands/local_whisper_model_commands.hpp"
#include "shared/domain/content_hash.hpp"
#include "support/temp_dir.hpp"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;

// Small stand-ins for catalogue entries: content, its checksum and the entry.
struct FakeModel {
  std::string content;
  // Owns the text that entry.checksum_sha1 views after bind(), so it must outlive every copy made
  // of the entry.
  std::string checksum;
  LocalWhisperModelSpec entry;
};

// Hashes the content itself, so checksum and content agree, whereas size_bytes is free to differ:
// one caller passes 2000 bytes of content under a catalogue size of 2048. The id, file name and
// size label are kept as views, so pass literals or other text that outlives the model.
FakeModel make_model(std::string_view id, std::string_view file_name, std::string content, std::uint64_t size_bytes,
                     std::string_view size_label) {
  FakeModel model{std::move(content), "", {}};
  // The parameter has been moved from by now, so the hash is taken over model.content.
  model.checksum = shared::sha1_hex(model.content).value();
  // The checksum stays empty until bind(), because a view taken here could point into the wrong
  // object once the model is copied or moved.
  model.entry = LocalWhisperModelSpec{id, id, file_name, size_label, "", size_bytes, false};
  return model;
}

// Points the entry's string views at the model's own storage; call after the
// model has reached its final place.
const LocalWhisperModelSpec& bind(FakeModel& model) {
  model.entry.checksum_sha1 = model.checksum;
  return model.entry;
}

// Gives access and modification time the same value, with nanosecond precision; negative seconds
// stand for times before the epoch. A failed ASSERT leaves only this helper, and the calling test
// runs on.
void set_mtime(const fs::path& path, time_t seconds, long nanos) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// O_TRUNC drops any earlier content, so one path can be reused with different lengths.
void make_sparse_file(const fs::path& path, std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Growing a file with ftruncate leaves a hole instead of writing data, which keeps files of more
  // than a gigabyte quick to make and small on disk.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
  ::close(fd);
}

using LocalWhisperModelsTest = test::LocalWhisperModelFixture;

TEST_F(LocalWhisperModelsTest, ListingOfAnEmptyDirectoryShowsTheCatalogueInOrder) {
  const auto listed = commands::list_local_whisper_models(home_, workspace_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 5u);
  const std::vector<std::string> ids = {"tiny", "base", "small", "medium", "large-v3-turbo"};
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto& model = (*listed)[i];
    EXPECT_EQ(model.model_id, ids[i]);
    EXPECT_FALSE(model.downloaded);
    EXPECT_EQ(model.file_path, std::nullopt);
    // The URL is the base, one slash and the file name, so the built-in base must not end in a
    // slash itself, as checked below.
    EXPECT_EQ(model.source_url, std::string(local_whisper_model_base_url()) + "/" + model.file_name);
    EXPECT_EQ(model.recommended, ids[i] == "base");
  }
  EXPECT_FALSE(local_whisper_model_base_url().ends_with("/"));
  EXPECT_TRUE(local_whisper_model_base_url().starts_with("https://"));
  // Using ordered_json pins the order of the keys as well as their values. The size is the label
  // worked out in bytes: 142 * 1048576 = 148897792. An absent path is written as null, not left
  // out.
  EXPECT_EQ(nlohmann::ordered_json((*listed)[1]).dump(),
            R"({"modelId":"base","label":"Base","fileName":"ggml-base.bin","sourceUrl":")" +
                std::string(local_whisper_model_base_url()) +
                R"(/ggml-base.bin","downloadSizeBytes":148897792,"sizeLabel":"142 MiB",)"
                R"("checksumSha1":"465707469ff3a37a2b9b8d8f89f2f99de7299dac","recommended":true,"downloaded":false,)"
                R"("filePath":null})");
  EXPECT_FALSE(fs::exists(models_dir())) << "a listing must not create the model directory";
}

// The step is the value of one unit in the label's last shown digit, which is the precision the
// label can express. "75 MiB" steps by 1 MiB, "1.5 GiB" by a tenth of a GiB (107374182 bytes after
// integer division) and "1.25 GiB" by a hundredth.
TEST_F(LocalWhisperModelsTest, SizeLabelStepsFollowTheLastShownDigit) {
  EXPECT_EQ(size_label_step_bytes("75 MiB"), 1u << 20);
  EXPECT_EQ(size_label_step_bytes("1.5 GiB"), (1u << 30) / 10);
  EXPECT_EQ(size_label_step_bytes("2 KiB"), 1024u);
  EXPECT_EQ(size_label_step_bytes("1.25 GiB"), (1u << 30) / 100);
  // The number needs digits on both sides of a point, one space must separate it from the unit,
  // and decimal units such as MB are refused.
  for (std::string_view bad : {"MiB", "1.5GiB", "x MiB", "1. MiB", "75 MB", ""}) {
    EXPECT_EQ(size_label_step_bytes(bad), std::nullopt) << bad;
  }
}

TEST_F(LocalWhisperModelsTest, ServedModelLengthsCountAsDownloadedAndOthersDoNot) {
  // The lengths the public repository serves for the five files.
  const std::vector<std::uint64_t> served = {77'691'713, 147'951'465, 487'601'967, 1'533'763'059, 1'624'555'275};
  fs::create_directories(models_dir());
  // Relies on the served lengths standing in catalogue order. For "base" the catalogue says
  // 148897792 and the served file has 147951465 bytes: 946327 short, which is less than the 1 MiB
  // step of "142 MiB". Half that length is far outside the step.
  for (size_t i = 0; i < served.size(); ++i) {
    const auto& entry = LOCAL_WHISPER_MODEL_CATALOG[i];
    const fs::path path = local_whisper_model_file_path(home_, entry);
    make_sparse_file(path, served[i]);
    EXPECT_TRUE(model_path_has_expected_size(path, entry)) << entry.id;
    make_sparse_file(path, served[i] / 2);
    EXPECT_FALSE(model_path_has_expected_size(path, entry)) << entry.id;
    make_sparse_file(path, 0);
    EXPECT_FALSE(model_path_has_expected_size(path, entry)) << entry.id;
  }
}

TEST_F(LocalWhisperModelsTest, OnlyRegularFilesCountAndLinksAreFollowed) {
  auto model = make_model("fake", "ggml-fake.bin", std::string(2000, 'x'), 2048, "2 KiB");
  const auto& entry = bind(model);
  const fs::path path = local_whisper_model_file_path(home_, entry);
  // Puts a directory where the model file belongs; this also creates the parent directory that the
  // links below need.
  fs::create_directories(path);
  EXPECT_FALSE(model_path_has_expected_size(path, entry)) << "a directory";
  fs::remove(path);
  put(dir_ / "elsewhere" / "real.bin", model.content);
  fs::create_directory_symlink(dir_ / "elsewhere", path);
  EXPECT_FALSE(model_path_has_expected_size(path, entry)) << "a link to a directory";
  // Removes the link itself; the file in "elsewhere" stays for the next case.
  fs::remove(path);
  fs::create_symlink(dir_ / "elsewhere" / "real.bin", path);
  EXPECT_TRUE(model_path_has_expected_size(path, entry)) << "a link to a file";
  // The signature describes the link's target: 2000 bytes, not the length of the link.
  EXPECT_EQ(model_file_signature(path)->size_bytes, 2000u);
  EXPECT_FALSE(model_path_has_expected_size(models_dir() / "missing.bin", entry));
}

TEST_F(LocalWhisperModelsTest, TheListingJudgesTheFileAloneWhateverTheManifestClaims) {
  auto model = make_model("fake", "ggml-fake.bin", std::string(100'000, 'y'), 2048, "2 KiB");
  const auto& entry = bind(model);
  const fs::path path = local_whisper_model_file_path(home_, entry);
  put(path, model.content);
  // Even a verified, recorded file far from the catalogue size is no model.
  ASSERT_TRUE(verify_sha1_and_record(home_, entry, path).has_value());
  EXPECT_FALSE(model_path_has_expected_size(path, entry));

  // A hand-written manifest that claims a 4-byte file for a catalogue model.
  const auto& tiny = LOCAL_WHISPER_MODEL_CATALOG[0];
  const fs::path stray = local_whisper_model_file_path(home_, tiny);
  put(stray, "abcd");
  // Taking size and time from the file itself makes the claim below match it, so the manifest
  // check passes and the length is the one thing left to refuse the file.
  const auto signature = model_file_signature(stray).value();
  nlohmann::json claim = nlohmann::json::object();
  claim["model_id"] = tiny.id;
  claim["file_name"] = tiny.file_name;
  claim["checksum_sha1"] = tiny.checksum_sha1;
  claim["size_bytes"] = signature.size_bytes;
  claim["modified_unix_nanos"] = signature.modified_unix_nanos;
  nlohmann::json manifest = nlohmann::json::object();
  manifest["models"] = nlohmann::json::array({claim});
  put(models_dir() / "manifest.json", manifest.dump());
  // Guards the point of the test: without a manifest that vouches for the file, the next check
  // would prove nothing about which of the two wins.
  ASSERT_TRUE(is_model_manifest_verified(home_, tiny, stray));
  EXPECT_FALSE(model_path_has_expected_size(stray, tiny));
  // The entry is passed directly, so the source's own catalogue can be empty. Its base ends in a
  // slash, yet the resulting URL has a single one before the file name.
  const auto item = catalog_item_for_spec(home_, tiny, LocalWhisperModelSource("http://h/m/", {}));
  EXPECT_FALSE(item.downloaded);
  EXPECT_FALSE(item.file_path);
  EXPECT_EQ(item.source_url, std::string("http://h/m/") + std::string(tiny.file_name));
}

TEST_F(LocalWhisperModelsTest, VerificationComparesTheDigestByteForByte) {
  const fs::path path = dir_ / "model.bin";
  put(path, "abc");
  // The well-known SHA-1 of "abc", in the lower-case hex form the comparison expects.
  const std::string digest = "a9993e364706816aba3e25717850c26c9cd0d89d";
  EXPECT_TRUE(verify_sha1(path, digest).has_value());
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Only the letter case differs, and that is already a mismatch.
  EXPECT_EQ(verify_sha1(path, upper).error(),
            shared::DomainError::infrastructure("local whisper model checksum mismatch"));
  // A file that cannot be read gives an error of its own with the system's reason, distinct from a
  // mismatch.
  EXPECT_EQ(verify_sha1(dir_ / "absent.bin", digest).error(),
            shared::DomainError::infrastructure(
                "local whisper model download failed: failed to read model file: No such file or directory"));
  // A file larger than one read chunk hashes the same as when read at once.
  const std::string large(200'000, 'q');
  put(path, large);
  EXPECT_TRUE(verify_sha1(path, shared::sha1_hex(large).value()).has_value());
}

TEST_F(LocalWhisperModelsTest, RecordingReplacesEntriesOfTheSameIdOrFileName) {
  // Three cases in one manifest: "tiny" is unrelated and stays, "small" shares the id with the new
  // record, and "other" shares only its file name. Both of the latter must go, or two records
  // would describe one file.
  put(models_dir() / "manifest.json", R"({"models":[
    {"model_id":"tiny","file_name":"ggml-tiny.bin","checksum_sha1":"t","size_bytes":1,"modified_unix_nanos":2,"extra":1},
    {"model_id":"small","file_name":"ggml-small.bin","checksum_sha1":"s","size_bytes":3,"modified_unix_nanos":4},
    {"model_id":"other","file_name":"ggml-small.bin","checksum_sha1":"o","size_bytes":5,"modified_unix_nanos":6}]})");
  const auto& small = LOCAL_WHISPER_MODEL_CATALOG[2];
  const fs::path path = local_whisper_model_file_path(home_, small);
  // These seven bytes are not the model, yet recording accepts them: record_verified_model leaves
  // the check to its caller.
  put(path, "pretend");
  // A fixed time makes the manifest text predictable: 1700000000 s * 10^9 + 123456789 ns =
  // 1700000000123456789.
  set_mtime(path, 1'700'000'000, 123'456'789);
  ASSERT_TRUE(record_verified_model(home_, small, path).has_value());

  // The surviving "tiny" entry loses its unknown "extra" key, since the manifest is written from
  // the parsed fields. The new record goes last, and no newline ends the file.
  EXPECT_EQ(qv::test::read_file(models_dir() / "manifest.json"),
            "{\n"
            "  \"models\": [\n"
            "    {\n"
            "      \"model_id\": \"tiny\",\n"
            "      \"file_name\": \"ggml-tiny.bin\",\n"
            "      \"checksum_sha1\": \"t\",\n"
            "      \"size_bytes\": 1,\n"
            "      \"modified_unix_nanos\": 2\n"
            "    },\n"
            "    {\n"
            "      \"model_id\": \"small\",\n"
            "      \"file_name\": \"ggml-small.bin\",\n"
            "      \"checksum_sha1\": \"55356645c2b361a969dfd0ef2c5a50d530afd8d5\",\n"
            "      \"size_bytes\": 7,\n"
            "      \"modified_unix_nanos\": 1700000000123456789\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_TRUE(is_model_manifest_verified(home_, small, path));
  // No temporary file may be left beside the manifest after the write.
  EXPECT_EQ(names_in(models_dir()), (std::vector<std::string>{"ggml-small.bin", "manifest.json"}));
}

TEST_F(LocalWhisperModelsTest, MalformedManifestsReadAsEmptyAndAreReplacedWhole) {
  const auto& tiny = LOCAL_WHISPER_MODEL_CATALOG[0];
  const fs::path path = local_whisper_model_file_path(home_, tiny);
  put(path, "pretend");
  // The last three texts hold a single bad entry each: a missing time, a negative size and a
  // numeric id. One such entry is enough to make the whole manifest read as empty.
  for (const std::string text :
       {"{}", "[1]", "not json", R"({"models":{}})",
        R"({"models":[{"model_id":"a","file_name":"b","checksum_sha1":"c","size_bytes":1}]})",
        R"({"models":[{"model_id":"a","file_name":"b","checksum_sha1":"c","size_bytes":-1,"modified_unix_nanos":1}]})",
        R"({"models":[{"model_id":1,"file_name":"b","checksum_sha1":"c","size_bytes":1,"modified_unix_nanos":1}]})"}) {
    // Overwrites the valid manifest that the previous round recorded, so each text is judged
    // alone.
    put(models_dir() / "manifest.json", text);
    EXPECT_TRUE(load_verified_manifest(home_).empty()) << text;
    ASSERT_TRUE(record_verified_model(home_, tiny, path).has_value());
    const auto models = load_verified_manifest(home_);
    ASSERT_EQ(models.size(), 1u) << text;
    EXPECT_EQ(models[0].model_id, "tiny");
  }
}

TEST_F(LocalWhisperModelsTest, TimesBefore1970HaveNoSignature) {
  auto model = make_model("fake", "ggml-fake.bin", std::string(2048, 'z'), 2048, "2 KiB");
  // The copy is made before binding, so the entry's checksum view refers to the copy's own text.
  FakeModel copy = model;
  const auto& entry = bind(copy);
  const fs::path path = local_whisper_model_file_path(home_, entry);
  put(path, copy.content);
  set_mtime(path, -10, 0);
  EXPECT_EQ(model_file_signature(path), std::nullopt);
  EXPECT_EQ(record_verified_model(home_, entry, path).error().message(),
            "local whisper model download failed: failed to read model metadata");
  const std::array<LocalWhisperModelSpec, 1> catalog{entry};
  // Length and digest both fit here, so the missing signature alone keeps the file from being
  // offered.
  EXPECT_EQ(
      verified_downloaded_local_whisper_model_path(home_, workspace_, LocalWhisperModelSource("http://h", catalog)),
      std::nullopt);
  // Just past the epoch a signature exists again: 0 s and 5 ns give 5.
  set_mtime(path, 0, 5);
  EXPECT_EQ(model_file_signature(path)->modified_unix_nanos, 5u);
}

TEST_F(LocalWhisperModelsTest, LookupPicksTheLargestVerifiedModelAndRehashesTouchedFiles) {
  std::vector<FakeModel> models;
  models.push_back(make_model("a", "ggml-a.bin", std::string(4096, 'a'), 4096, "4 KiB"));
  models.push_back(make_model("b", "ggml-b.bin", std::string(8192, 'b'), 8192, "8 KiB"));
  models.push_back(make_model("c", "ggml-c.bin", std::string(8192, 'c'), 8192, "8 KiB"));
  models.push_back(make_model("d", "ggml-d.bin", std::string(16384, 'd'), 16384, "16 KiB"));
  std::vector<LocalWhisperModelSpec> catalog;
  // Binding waits until all models are in the vector, because an earlier push_back could move them
  // and leave the views behind.
  for (auto& model : models) catalog.push_back(bind(model));
  const LocalWhisperModelSource source("http://h", catalog);
  EXPECT_EQ(verified_downloaded_local_whisper_model_path(home_, workspace_, source), std::nullopt);

  for (size_t i = 0; i < 3; ++i) put(local_whisper_model_file_path(home_, catalog[i]), models[i].content);
  // "d" has the right length but the wrong bytes: it is skipped.
  put(local_whisper_model_file_path(home_, catalog[3]), std::string(16384, 'x'));
  const fs::path c_path = local_whisper_model_file_path(home_, catalog[2]);
  EXPECT_EQ(verified_downloaded_local_whisper_model_path(home_, workspace_, source), c_path.string())
      << "of equal sizes the later entry wins";
  // The lookup records "a", "b" and "c", not just the winner; "d" failed its digest and gets no
  // record.
  EXPECT_EQ(load_verified_manifest(home_).size(), 3u);
  EXPECT_TRUE(is_model_manifest_verified(home_, catalog[2], c_path));

  // A new modification time makes the recorded signature stale although the bytes are the same.
  // The next lookup hashes the file again, accepts it and renews the record.
  set_mtime(c_path, 1'600'000'000, 0);
  EXPECT_FALSE(is_model_manifest_verified(home_, catalog[2], c_path));
  EXPECT_EQ(verified_downloaded_local_whisper_model_path(home_, workspace_, source), c_path.string());
  EXPECT_TRUE(is_model_manifest_verified(home_, catalog[2], c_path));
}

TEST_F(LocalWhisperModelsTest, LegacyModelsMoveOnlyWhenVerifiedAndMissingFromTheSharedDirectory) {
  auto good = make_model("good", "ggml-good.bin", std::string(3000, 'g'), 3072, "3 KiB");
  auto bad = make_model("bad", "ggml-bad.bin", std::string(3000, 'b'), 3072, "3 KiB");
  auto shadowed = make_model("shadowed", "ggml-shadowed.bin", std::string(3000, 's'), 3072, "3 KiB");
  // The entries copied into the catalogue still view the checksums in good, bad and shadowed,
  // which must outlive it.
  const std::vector<LocalWhisperModelSpec> catalog{bind(good), bind(bad), bind(shadowed)};
  put(legacy_dir() / "ggml-good.bin", good.content);
  put(legacy_dir() / "ggml-bad.bin", "corrupted legacy content");
  put(legacy_dir() / "ggml-shadowed.bin", shadowed.content);
  put(models_dir() / "ggml-shadowed.bin", "a bad file already in the shared directory");

  // Listing is what triggers the transfer. "good" has 3000 bytes against 3072, inside the 1 KiB
  // step, and the right digest, so it is copied; "bad" fails the check; "shadowed" is blocked
  // because its name is already taken in the shared directory, even by an unusable file.
  const auto items = list_local_whisper_models(home_, workspace_, LocalWhisperModelSource("http://h", catalog));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].downloaded);
  EXPECT_FALSE(items[1].downloaded);
  EXPECT_FALSE(items[2].downloaded);
  EXPECT_EQ(qv::test::read_file(models_dir() / "ggml-good.bin"), good.content);
  EXPECT_EQ(qv::test::read_file(models_dir() / "ggml-shadowed.bin"), "a bad file already in the shared directory");
  EXPECT_TRUE(fs::exists(legacy_dir() / "ggml-good.bin")) << "the legacy file stays";
  EXPECT_EQ(names_in(models_dir()), (std::vector<std::string>{"ggml-good.bin", "ggml-shadowed.bin", "manifest.json"}))
      << "no temporary copy may remain";
  const auto manifest = load_verified_manifest(home_);
  // Only the copied model gets a record; the blocked one is neither verified nor recorded.
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0].model_id, "good");
  EXPECT_TRUE(is_model_manifest_verified(home_, catalog[0], models_dir() / "ggml-good.bin"));
}

TEST_F(LocalWhisperModelsTest, PartialFileNamesCarryAFreshUuid) {
  const fs::path target = models_dir() / "ggml-base.bin";
  const fs::path first = partial_local_whisper_model_file_path(target);
  const fs::path second = partial_local_whisper_model_file_path(target);
  EXPECT_NE(first, second);
  // The partial file lies beside its target, so a rename between the two stays within one
  // directory.
  EXPECT_EQ(first.parent_path(), models_dir());
  const std::string name = first.filename().string();
  // The length is 14 for the name and its dot, 36 for the UUID text and 9 for the suffix: 59
  // characters.
  ASSERT_EQ(name.size(), std::string("ggml-base.bin.").size() + 36 + std::string(".download").size());
  EXPECT_TRUE(name.starts_with("ggml-base.bin."));
  EXPECT_TRUE(name.ends_with(".download"));
  // A target name that is not valid UTF-8 falls back to a fixed stem.
  EXPECT_TRUE(partial_local_whisper_model_file_path(models_dir() / "\xff\xfe")
                  .filename()
                  .string()
                  .starts_with("local-whisper-model."));
}

}  // namespace
}  // namespace qv::settings

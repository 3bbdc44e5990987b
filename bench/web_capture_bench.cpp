// Web capture: the page scanner against one UTF-8 validation pass over the same
// bytes (an ordinary 10 MB page, and 10 MB of input built to hurt a scanner),
// and a URL snapshot save past 1,000 taken names against the same look-ups
// and existence checks made directly. The ratios are printed at the end.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "capture/application/save_url_snapshot.hpp"
#include "capture/domain/web_page_text.hpp"
#include "ingest/domain/data_source_merge.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"

namespace qv::bench {
namespace {

// 10 MiB, that is 10,485,760 bytes.
constexpr std::size_t kPageBytes = 10u << 20;

// Appends whole units until the size is reached, so the result can run over by less than one unit,
// which the reservation allows for. The 12-byte "<svg/>drawn " is appended 873,814 times and gives
// 10,485,768 bytes, 8 over. Units are never cut, so a multi-byte character in them stays whole.
// The unit must not be empty, or the loop would not end.
std::string repeat_to_size(std::string_view unit, std::size_t bytes = kPageBytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out.append(unit);
  return out;
}

// Returns the input for one benchmark argument. All four strings are built on the first call,
// whichever kind is asked for, and live until the program ends, so callers can keep the reference.
// They fetch it before their timing loop, which keeps the building out of the figures.
const std::string& page(int kind) {
  // Mixes what a scanner has to tell apart: tags with attributes, an entity, two- and three-byte
  // UTF-8 characters, a script with a bare "<" that opens no tag, a comment and a self-closing
  // tag.
  static constexpr std::string_view kUnit =
      "<div class=\"c\"><h2>Section</h2><p>Some text with an &amp; entity, caf\xC3\xA9 and \xE3\x81\x82\xE3\x81\x84 "
      "<a href=\"/x\">a link</a>.</p><script>var x = 1 < 2;</script><!-- note --><br/><ul><li>item</li></ul></div>\n";
  static const std::string ordinary =
      "<html><head><title>Bench &amp; page</title><style>p{}</style></head><body>" + repeat_to_size(kUnit);
  static const std::string brackets = repeat_to_size("<<<<<<<<<<<<<<<<x>text ");
  // Half an ordinary page, then a comment that never closes over the rest.
  static const std::string comment =
      repeat_to_size(kUnit, kPageBytes / 2) + "<!--" + repeat_to_size(kUnit, kPageBytes / 2);
  static const std::string svg = repeat_to_size("<svg/>drawn ");
  switch (kind) {
    case 0:
      return ordinary;
    case 1:
      return brackets;
    case 2:
      return comment;
    // Kind 3, the last of the DenseRange below, lands here.
    default:
      return svg;
  }
}

// Title and text are taken in two separate calls on the same page, and the time covers both. The
// argument is the kind passed to page().
void BM_ExtractPage(benchmark::State& state) {
  const std::string& html = page(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(capture::extract_page_title(html));
    benchmark::DoNotOptimize(capture::extract_page_text(html));
  }
  // Lets the library report bytes per second as well as time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
// Registers one benchmark for each kind, named BM_ExtractPage/0 to BM_ExtractPage/3; main refers
// to them by those names.
BENCHMARK(BM_ExtractPage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_ValidateUtf8(benchmark::State& state) {
  const std::string& html = page(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(shared::is_valid_utf8(html));
}
BENCHMARK(BM_ValidateUtf8)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Read by the member initialisers of TakenNames, so it must be set before the first call of
// taken().
std::filesystem::path g_dir;
constexpr int kTaken = 1'000;

// A workspace whose "Title.md" to "Title 1000.md" belong to other sources.
struct TakenNames {
  std::filesystem::path root = g_dir / "ws";
  shared::AppDatabase database = shared::AppDatabase::initialize(g_dir / "ws" / ".system" / "quorvellin.db").value();
  ingest::SqliteDataSourceRepository data_sources{database};
  workspace::MarkdownWebSnapshotRepository snapshots{root};

  TakenNames() {
    const auto at = shared::Timestamp::now();
    for (int n = 1; n <= kTaken; ++n) {
      // The first name has no number and the second is "Title 2.md", so with 1,000 taken the first
      // free one is "Title 1001.md".
      const std::string path = n == 1 ? "notes/Title.md" : fmt::format("notes/Title {}.md", n);
      const auto snapshot = ingest::StoredWebSnapshot::try_new(shared::SourceId::new_random(), "Title", "taken\n",
                                                               ingest::PipelinePolicy::Normal,
                                                               fmt::format("https://taken.test/{}", n), at, at, at)
                                .value();
      if (!snapshots.save_at(snapshot, path)) throw std::runtime_error("could not write a taken note");
      // nullopt: there is no earlier record to merge with, as each snapshot has a new id.
      if (!data_sources.save(ingest::merge_web_snapshot_data_source_record(std::nullopt, snapshot, path).value())) {
        throw std::runtime_error("could not save a taken row");
      }
    }
  }

  // Removes what one save added, so that every run finds the same names taken.
  void forget(const std::string& id) {
    // The row is read before it is deleted, because it holds the path of the file to remove.
    // Without a row or a path, no file is touched.
    const auto row = data_sources.find_by_id(shared::SourceId::from_string(id)).value();
    if (row && row->file_path) std::filesystem::remove(root / *row->file_path);
    auto connection = database.connection().value();
    auto statement = connection->prepare("DELETE FROM data_sources WHERE source_id = ?1").value();
    (void)statement.bind(1, std::string_view(id));
    (void)statement.step();
  }
};

// Made on first use and shared by the three benchmarks below, which is why each of them has to
// undo its own saves.
TakenNames& taken() {
  static TakenNames names;
  return names;
}

void BM_SaveUrlSnapshotPastTakenNames(benchmark::State& state) {
  auto& names = taken();
  int run = 0;
  for (auto _ : state) {
    // A new URL for every save, so that the look-up by URL finds nothing and the save has to
    // search for a free name. The counter starts again at 1 when the library calls the function
    // anew, which works because forget() has removed the earlier rows.
    const capture::SaveUrlSnapshotRequest request{fmt::format("https://new.test/{}", ++run), "Title", "Summary.",
                                                  "notes"};
    auto id = capture::save_url_snapshot(request, names.snapshots, names.data_sources);
    if (!id) {
      state.SkipWithError(id.error().message().c_str());
      return;
    }
    // Without this clean-up the next save would find 1,001 names taken, then 1,002, and the time
    // would grow with the number of iterations. The pause keeps it out of the measurement.
    state.PauseTiming();
    names.forget(*id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SaveUrlSnapshotPastTakenNames)->Unit(benchmark::kMillisecond);

void BM_TakenNameLookupsDirectly(benchmark::State& state) {
  auto& names = taken();
  for (auto _ : state) {
    // The saves count from 1, so no row has the URL ending in 0 and this look-up misses, as theirs
    // do.
    benchmark::DoNotOptimize(names.data_sources.find_by_url(ingest::DataSourceType::WebSnapshot, "https://new.test/0"));
    // Goes one past the taken names: 1,000 look-ups find a row and the last, for "Title 1001.md",
    // does not. Only that last name needs the check on disk, since a row already shows the others
    // to be in use.
    for (int n = 1; n <= kTaken + 1; ++n) {
      const std::string path = n == 1 ? "notes/Title.md" : fmt::format("notes/Title {}.md", n);
      benchmark::DoNotOptimize(names.data_sources.find_by_file_path(path));
      if (n > kTaken) benchmark::DoNotOptimize(names.snapshots.file_exists(path));
    }
  }
}
BENCHMARK(BM_TakenNameLookupsDirectly)->Unit(benchmark::kMillisecond);

// The same look-ups, then the one note write and row save a save makes: what
// is left of the ratio is the use case's own work.
void BM_TakenNameLookupsAndWriteDirectly(benchmark::State& state) {
  auto& names = taken();
  int run = 0;
  for (auto _ : state) {
    const std::string url = fmt::format("https://direct.test/{}", ++run);
    benchmark::DoNotOptimize(names.data_sources.find_by_url(ingest::DataSourceType::WebSnapshot, url));
    // Declared outside the inner loop because its last value, "notes/Title 1001.md", is the free
    // name the write below uses.
    std::string path;
    for (int n = 1; n <= kTaken + 1; ++n) {
      path = n == 1 ? "notes/Title.md" : fmt::format("notes/Title {}.md", n);
      benchmark::DoNotOptimize(names.data_sources.find_by_file_path(path));
      if (n > kTaken) benchmark::DoNotOptimize(names.snapshots.file_exists(path));
    }
    const auto now = shared::Timestamp::now();
    const auto snapshot = ingest::StoredWebSnapshot::try_new(shared::SourceId::new_random(), "Title", "Summary.\n",
                                                             ingest::PipelinePolicy::Normal, url, now, now, now)
                              .value();
    if (!names.snapshots.save_at(snapshot, path) ||
        !names.data_sources.save(ingest::merge_web_snapshot_data_source_record(std::nullopt, snapshot, path).value())) {
      state.SkipWithError("the direct write failed");
      return;
    }
    state.PauseTiming();
    // The same undoing as after a real save, so both benchmarks meet the same 1,000 names in each
    // iteration.
    names.forget(snapshot.id().as_str());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TakenNameLookupsAndWriteDirectly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
  using namespace qv::bench;
  // g_dir and the report functions are reached through the using directive above.
  return run_in_bench_dir(argc, argv, g_dir, [](const RatioReporter& reporter) {
    report_ratio(reporter, "extraction of a 10 MB page / UTF-8 validation", "BM_ExtractPage/0", "BM_ValidateUtf8/0",
                 4.0);
    // The inputs built to hurt are held against the ordinary page of nearly the same size, so the
    // ratio shows the effect of the content and not of the length.
    report_ratio(reporter, "\"<\" runs / ordinary page", "BM_ExtractPage/1", "BM_ExtractPage/0", 1.5);
    report_ratio(reporter, "unclosed comment / ordinary page", "BM_ExtractPage/2", "BM_ExtractPage/0", 1.5);
    report_ratio(reporter, "repeated <svg/> / ordinary page", "BM_ExtractPage/3", "BM_ExtractPage/0", 1.5);
    // The numerator includes a note write and a row save that this denominator lacks; the next
    // ratio has them on both sides.
    report_ratio(reporter, "save_url_snapshot past 1,000 taken names / its look-ups made directly",
                 "BM_SaveUrlSnapshotPastTakenNames", "BM_TakenNameLookupsDirectly", 2.0);
    report_ratio(reporter, "save_url_snapshot past 1,000 taken names / the same look-ups, write and row save directly",
                 "BM_SaveUrlSnapshotPastTakenNames", "BM_TakenNameLookupsAndWriteDirectly", 2.0);
  });
}

#include "filled_window.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "ingest/domain/data_source_merge.hpp"
#include "ingest/domain/journal_entry.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "workspace/domain/workspace_layout.hpp"
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"

namespace qv::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::e2e::WebDriverSession;

template <class T>
T value_or_throw(shared::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

struct Workspace {
  int notes = 0;
  fs::path home;
  // The note the editor's tab restores, and its first line as the editor shows it.
  std::string restored_id;
  std::string restored_line;
  std::vector<double> filled_ms;
  int filled_before_watch = 0;
};

// The folders of a user's notes: 12 top-level folders of 5 folders of 4 each
// (312 in all, three levels deep), or one folder for a workspace of one note.
std::vector<std::string> folders_for(int notes) {
  if (notes == 1) return {"notes/journal"};
  std::vector<std::string> folders;
  for (int a = 0; a < 12; ++a) {
    const std::string top = fmt::format("notes/area-{:02}", a);
    folders.push_back(top);
    for (int b = 0; b < 5; ++b) {
      const std::string middle = fmt::format("{}/topic-{}", top, b);
      folders.push_back(middle);
      for (int c = 0; c < 4; ++c) folders.push_back(fmt::format("{}/part-{}", middle, c));
    }
  }
  return folders;
}

// Writes the notes as the program saves them (files and rows) into the
// workspace below home, spread round-robin over the folders.
void generate_notes(Workspace& workspace) {
  const fs::path root = workspace.home / "Documents" / "quorvellin";
  std::fprintf(stderr, "generating %d notes in %s\n", workspace.notes, root.c_str());
  const auto layout = value_or_throw(workspace::WorkspaceLayout::create(root));
  auto database = value_or_throw(shared::AppDatabase::initialize(layout.database_file()));
  const auto folders = folders_for(workspace.notes);
  for (const auto& folder : folders) fs::create_directories(root / folder);
  const workspace::MarkdownJournalEntryRepository journal(root);
  const shared::Timestamp at = shared::Timestamp::now();
  value_or_throw(database.with_transaction([&](shared::sqlite::Connection& connection) -> shared::Result<void> {
    for (int index = 0; index < workspace.notes; ++index) {
      const std::string title = fmt::format("Note {}", index);
      const std::string body = fmt::format("# {}\n\nWhat was on my mind that day, in a few lines of text.\n", title);
      auto entry = QV_TRY(ingest::StoredJournalEntry::try_new_with_policy_state(
          shared::SourceId::new_random(), title, body, ingest::PipelinePolicyState::Inherit,
          ingest::PipelinePolicy::Normal, at, at));
      const std::string path =
          fmt::format("{}/{:06}.md", folders[static_cast<std::size_t>(index) % folders.size()], index);
      QV_TRY(journal.save_at(entry, path));
      QV_TRY(ingest::save_with_connection(
          connection, QV_TRY(ingest::merge_journal_entry_data_source_record(std::nullopt, entry, path))));
      // The third folder (area-00/topic-0/part-0) is the first whose notes
      // the sidebar shows; the tab restores one of them.
      if (index == std::min(2, workspace.notes - 1)) {
        workspace.restored_id = entry.id().as_str();
        workspace.restored_line = "# " + title;
      }
    }
    return {};
  }));
}

// Whether a file below dir holds the text, as UTF-8 or as UTF-16 (the form
// the web engine keeps its local storage in).
bool stored_on_disk(const fs::path& dir, const std::string& text) {
  std::string wide;
  for (const char c : text) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    std::ifstream file(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
  }
  return false;
}

// The first start: setup done and one restored note tab, as a user who
// closed the program with that note open left them. Closing the window ends
// the program the way a user does, so the page's storage is written out.
void prepare(const std::string& display, const fs::path& program, Workspace& workspace, const fs::path& log_dir) {
  WebDriverSession session({display, program, workspace.home, log_dir});
  if (session.wait_for("return !!document.querySelector('.application-shell');", 60s) != json(true)) {
    throw std::runtime_error("the window did not show its shell");
  }
  session.execute(
      "localStorage.setItem('quorvellin.shell-preferences.v1', JSON.stringify({ setupCompleted: true,"
      " startupGuideDismissed: true }));"
      "localStorage.setItem('quorvellin.editorDocumentTabs.v1:~%2FDocuments%2Fquorvellin%2F', JSON.stringify({"
      " version: 1, activeSessionKey: 'note:' + arguments[0], tabs: [{ kind: 'note', sourceId: arguments[0] }] }));",
      json::array({workspace.restored_id}));
  // The web process writes its storage out some time after the change, and a
  // window closed before that loses it: the change is waited for on disk.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!stored_on_disk(workspace.home / "data", workspace.restored_id)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the page's storage was not written");
    std::this_thread::sleep_for(100ms);
  }
  session.close_window();
}

// Watches, from every frame on, for the restored tab's text and a note row in
// the sidebar; keeps the time of the first frame that has both.
constexpr const char* kWatchFilled =
    "if (window.__qvFilled) return;"
    "const key = 'note:' + arguments[0], line = arguments[1];"
    "const filled = () => document.querySelector('.editor-tab[data-active=\"true\"]')?.dataset.tabKey === key &&"
    "  document.querySelector('.cm-line')?.textContent === line &&"
    "  !!document.querySelector('.notes-tree [data-row-id^=\"note:\"]');"
    "window.__qvFilled = { at: null, before: false };"
    "if (filled()) { window.__qvFilled = { at: performance.timeOrigin + performance.now(), before: true }; return; }"
    "const check = (frame) => { if (filled()) window.__qvFilled.at = performance.timeOrigin + frame;"
    "  else requestAnimationFrame(check); };"
    "requestAnimationFrame(check);";

constexpr const char* kFilledAt =
    "return window.__qvFilled && window.__qvFilled.at !== null ? window.__qvFilled : null;";

fs::path write_launcher(const fs::path& dir, const fs::path& binary) {
  const fs::path launcher = dir / "launch-filled.sh";
  std::ofstream(launcher) << "#!/bin/sh\necho \"$$ $(date +%s%N)\" > \"$QV_STARTUP_STAMP\"\nexec '" << binary.string()
                          << "' \"$@\"\n";
  fs::permissions(launcher, fs::perms::owner_all);
  return launcher;
}

// Process start to the filled window, in milliseconds.
double launch_once(const std::string& display, const fs::path& launcher, Workspace& workspace, const fs::path& dir,
                   int run, bool settle) {
  const fs::path run_dir = dir / fmt::format("filled-run-{}", run);
  fs::create_directories(run_dir);
  const fs::path stamp = run_dir / "stamp";
  double filled_ms = 0;
  {
    WebDriverSession session({display, launcher, workspace.home, run_dir, {{"QV_STARTUP_STAMP", stamp.string()}}});
    session.execute(kWatchFilled, json::array({workspace.restored_id, workspace.restored_line}));
    const auto filled = session.wait_for(kFilledAt, 60s);
    if (!filled.is_object()) {
      const auto shown = session.execute(
          "return { tab: document.querySelector('.editor-tab[data-active=\"true\"]')?.dataset.tabKey ?? null,"
          " line: document.querySelector('.cm-line')?.textContent ?? null,"
          " rows: document.querySelectorAll('.notes-tree [data-row-id^=\"note:\"]').length,"
          " stored: Object.keys(localStorage) };");
      throw std::runtime_error(
          fmt::format("{} notes: the window did not show the restored tab and the sidebar rows; it shows {}",
                      workspace.notes, shown.dump()));
    }
    if (filled["before"].get<bool>()) ++workspace.filled_before_watch;
    // A workspace opened before has its start-up state file, and a start
    // compares against it instead of reading every note: the uncounted
    // round keeps the window open until the first start has written it.
    if (settle) {
      const fs::path state =
          workspace.home / "Documents" / "quorvellin" / ".system" / "startup-reconciliation-state.json";
      const auto deadline = std::chrono::steady_clock::now() + 300s;
      while (!fs::exists(state)) {
        if (std::chrono::steady_clock::now() > deadline) {
          throw std::runtime_error(fmt::format("{} notes: the start-up state file was not written", workspace.notes));
        }
        std::this_thread::sleep_for(100ms);
      }
    }
    long pid = 0;
    long long started_ns = 0;
    std::ifstream(stamp) >> pid >> started_ns;
    if (pid <= 0) throw std::runtime_error("the launcher wrote no stamp");
    filled_ms = filled["at"].get<double>() - static_cast<double>(started_ns) / 1e6;
  }
  fs::remove_all(run_dir);
  return filled_ms;
}

}  // namespace

void run_filled_window_bench(const fs::path& dir, test::e2e::VirtualDisplay& display, const fs::path& program) {
  const char* rounds_text = std::getenv("QV_FILLED_WINDOW_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 5;
  // Writing 70,000 notes takes longer than the runs: QV_FILLED_WINDOW_HOMES
  // names a directory where the prepared homes are kept and found again by
  // the next run (of this program or another build of it).
  const char* kept_text = std::getenv("QV_FILLED_WINDOW_HOMES");
  const fs::path homes = kept_text != nullptr && *kept_text != '\0' ? fs::path(kept_text) : dir;
  std::vector<Workspace> workspaces;
  for (const int notes : {1, 20'000, 50'000}) {
    Workspace workspace;
    workspace.notes = notes;
    workspace.home = homes / fmt::format("filled-home-{}", notes);
    const fs::path restored = workspace.home / "restored-tab";
    if (std::ifstream kept(restored);
        kept && std::getline(kept, workspace.restored_id) && std::getline(kept, workspace.restored_line)) {
      std::fprintf(stderr, "reusing the %d-note home in %s\n", notes, workspace.home.c_str());
    } else {
      fs::remove_all(workspace.home);
      generate_notes(workspace);
      prepare(display.name(), program, workspace, dir);
      std::ofstream(restored) << workspace.restored_id << "\n" << workspace.restored_line << "\n";
    }
    workspaces.push_back(std::move(workspace));
  }
  const fs::path launcher = write_launcher(dir, program);
  int run = 0;
  // The first round brings each workspace's start-up state into shape (the
  // files the first start reads in full, the state file it writes); it is
  // not counted.
  for (int round = 0; round <= rounds; ++round) {
    for (std::size_t k = 0; k < workspaces.size(); ++k) {
      auto& workspace = workspaces[(k + static_cast<std::size_t>(round)) % workspaces.size()];
      const double ms = launch_once(display.name(), launcher, workspace, dir, run++, round == 0);
      std::fprintf(stderr, "round %d, %d notes: filled window %.1f ms\n", round, workspace.notes, ms);
      if (round > 0) workspace.filled_ms.push_back(ms);
    }
  }
  std::printf("launch to a filled window, medians of %d alternating rounds under Xvfb:\n", rounds);
  for (const auto& workspace : workspaces) {
    std::printf("  %6d notes   filled window %7.1f ms%s\n", workspace.notes, median(workspace.filled_ms),
                workspace.filled_before_watch > 0
                    ? fmt::format("   ({} runs filled before the watch began: their time is an upper bound)",
                                  workspace.filled_before_watch)
                          .c_str()
                    : "");
  }
  const double ratio = median(workspaces.back().filled_ms) / median(workspaces.front().filled_ms);
  std::printf("filled window, 50,000 notes / 1 note: %.3fx (goal <= 1.20x)%s\n", ratio, ratio <= 1.2 ? "" : "  MISSED");
}

}  // namespace qv::bench

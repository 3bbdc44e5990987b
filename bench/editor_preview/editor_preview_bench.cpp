// Keystroke-to-paint of the Markdown editor with its live preview, beside the
// same note with the preview switched off, in the real program under Xvfb
// through a WebDriver automation session. The notes hold 100,000 and 450,000
// characters of tables, fenced blocks, formulas, images and marked-up prose.
// One key is typed at a time at the top of the note; the page notes the time
// from its keydown to the second animation frame after it. Rounds alternate
// between the preview on and off (QV_PREVIEW_ROUNDS, default 6, of
// QV_PREVIEW_KEYS keys each, default 10). Prints medians and ratios.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "e2e/webdriver_session.hpp"
#include "window_bench.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qv::test::e2e::settle_script;
using qv::test::e2e::VirtualDisplay;
using qv::test::e2e::WebDriverSession;

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::max(1, std::atoi(text)) : fallback;
}

// A note of about `chars` characters: the same mix of kinds over and over,
// in long lines so that the large one stays below the editor's line limit.
std::string make_note(std::size_t chars, const fs::path& image) {
  const std::string prose =
      "Some **bold** and *italic* words with `code`, a [link](https://example.org/page) and [[notes/other.md|a "
      "note]], an amount of $x^2 + y^2 = z^2$ and ~~struck~~ text that runs on for a while to fill the line.";
  std::string long_prose;
  for (int i = 0; i < 6; ++i) long_prose += prose + " ";
  const std::string unit = fmt::format(
      "{0}\n\n| name | value \\| note | count |\n| :--- | :---: | ---: |\n| alpha | one \\| two | 1 |\n| beta | three "
      "| 2 |\n\n```js\nconst total = items.reduce((sum, item) => sum + item.count, 0); // "
      "{0}\n```\n\n$$\n\\sum_{{i=1}}^n i "
      "= \\frac{{n(n+1)}}{{2}}\n$$\n\n![figure]({1})\n\n- [ ] {0}\n\n",
      long_prose, image.string());
  std::string note = "The first line, where the keys go.\n\n";
  while (note.size() < chars) note += unit;
  return note;
}

struct Measured {
  std::vector<double> on;
  std::vector<double> off;
};

const char* kInstall =
    "window.__qvLatency = []; document.addEventListener('keydown', () => { const t0 = performance.now();"
    " requestAnimationFrame(() => requestAnimationFrame(() => window.__qvLatency.push(performance.now() - t0))); },"
    " true);";

// Types `keys` keys one at a time and answers their latencies.
std::vector<double> type_keys(WebDriverSession& session, int keys) {
  session.execute("window.__qvLatency = [];");
  for (int i = 0; i < keys; ++i) {
    session.type_text("k");
    session.wait_for(fmt::format("return window.__qvLatency.length > {} || null;", i), 20s);
  }
  return session.execute("return window.__qvLatency;").get<std::vector<double>>();
}

Measured measure(WebDriverSession& session, std::size_t chars, const fs::path& image, int rounds, int keys) {
  const auto saved =
      session.execute_async(settle_script(fmt::format("return await bridge.invoke('save_journal_entry', {{ draft: {{ "
                                                      "text: {}, title: 'bench {}', folderPath: 'notes' }} }});",
                                                      json(make_note(chars, image)).dump(), chars)));
  if (!saved.contains("value")) throw std::runtime_error("the note could not be saved: " + saved.dump());
  const std::string id = saved["value"].get<std::string>();
  session.execute(fmt::format(
      "window.__QUORVELLIN_TEST_UI__.openDataSource({{ sourceId: '{}', sourceType: 'JournalEntry' }});", id));
  if (session.wait_for(fmt::format("return document.querySelector('.editor-tab[data-active=\"true\"]')?.dataset.tabKey"
                                   " === 'note:{}' && document.querySelector('.editor-surface')?.dataset.largeDocument"
                                   " === 'false' && !!document.querySelector('.cm-preview-table') || null;",
                                   id),
                       60s) != json(true)) {
    throw std::runtime_error("the note did not open with its preview");
  }
  // The caret at the top, where the window shows the text.
  session.execute(
      "document.querySelector('.cm-content').focus(); document.querySelector('.cm-scroller').scrollTop = 0;");
  session.execute(kInstall);
  Measured out;
  for (int round = 0; round <= rounds; ++round) {
    for (const bool preview : {round % 2 == 0, round % 2 != 0}) {
      session.execute(fmt::format("window.__QUORVELLIN_TEST_EDITOR__.setLivePreview({});", preview ? "true" : "false"));
      session.wait_for(fmt::format("return (!!document.querySelector('.cm-preview-table')) === {} || null;",
                                   preview ? "true" : "false"),
                       10s);
      auto values = type_keys(session, keys);
      // The first round warms the page up and is not counted.
      if (round == 0) continue;
      auto& into = preview ? out.on : out.off;
      into.insert(into.end(), values.begin(), values.end());
    }
  }
  return out;
}

void print_ratio(const std::string& label, double value, double base, double goal) {
  const double ratio = value / base;
  std::printf("%s: %.3fx (goal <= %.2fx)%s\n", label.c_str(), ratio, goal, ratio <= goal ? "" : "  [goal missed]");
}

}  // namespace

int main() {
  const int rounds = env_int("QV_PREVIEW_ROUNDS", 6);
  const int keys = env_int("QV_PREVIEW_KEYS", 10);
  return qv::bench::run_window_bench([&](const fs::path& dir, VirtualDisplay& display) {
    // A 24 by 24 pixel PNG for the images of the notes.
    const fs::path image = dir / "figure.png";
    const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x18, 0x08, 0x02, 0x00, 0x00, 0x00, 0x6f, 0x15, 0xaa, 0xaf, 0x00,
        0x00, 0x00, 0x6d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0xad, 0xc2, 0x91, 0x1a, 0xc2, 0x00, 0x00, 0x85,
        0xd1, 0xfb, 0x38, 0xe1, 0x30, 0xb8, 0x10, 0x0e, 0xc3, 0x61, 0x18, 0x0e, 0xc3, 0x30, 0x1c, 0x0e, 0xc3,
        0x61, 0x18, 0x86, 0x3f, 0x86, 0xc3, 0x1e, 0xa5, 0x97, 0xf8, 0xcf, 0x77, 0xc2, 0xa1, 0xca, 0x30, 0x54,
        0x19, 0x8e, 0x55, 0x86, 0x53, 0x95, 0x61, 0xac, 0x32, 0x9c, 0xab, 0x0c, 0x53, 0x95, 0xe1, 0x52, 0x65,
        0xb8, 0x56, 0x19, 0xe6, 0x2a, 0xc3, 0xad, 0xca, 0x70, 0xaf, 0x32, 0x3c, 0xaa, 0x0c, 0x4b, 0x95, 0x61,
        0xad, 0x32, 0x3c, 0xab, 0x0c, 0x5b, 0x95, 0xe1, 0x55, 0x65, 0x78, 0x57, 0x19, 0x3e, 0x55, 0x06, 0xaa,
        0x0c, 0xdf, 0x2a, 0xc3, 0x5e, 0x65, 0xf8, 0x55, 0xf9, 0x07, 0x09, 0xe2, 0x72, 0x2e, 0x2b, 0x1d, 0x15,
        0xd5, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof(png));

    WebDriverSession session({display.name(), QV_PREVIEW_PROGRAM, dir / "home", dir});
    if (session.wait_for(
            "return !!window.__QUORVELLIN_TEST__ && !!document.querySelector('.application-shell') || null;", 30s) !=
        json(true)) {
      throw std::runtime_error("the window did not come up");
    }
    session.execute(
        "localStorage.setItem('quorvellin.shell-preferences.v1', JSON.stringify({ setupCompleted: true }));");
    session.refresh();
    if (session.wait_for(
            "return !!window.__QUORVELLIN_TEST_EDITOR__ && !!document.querySelector('.cm-editor') || null;", 30s) !=
        json(true)) {
      throw std::runtime_error("the editor did not come up");
    }

    std::printf("keystroke to paint under Xvfb, medians of %d rounds of %d keys:\n", rounds, keys);
    std::vector<std::pair<std::size_t, std::pair<double, double>>> results;
    for (const std::size_t chars : {100'000u, 450'000u}) {
      const auto measured = measure(session, chars, image, rounds, keys);
      const double on = qv::bench::median(measured.on);
      const double off = qv::bench::median(measured.off);
      std::printf("  %zu characters: preview %.1f ms, preview off %.1f ms\n", chars, on, off);
      results.push_back({chars, {on, off}});
    }
    for (const auto& [chars, times] : results) {
      print_ratio(fmt::format("keystroke to paint, {} characters, preview / preview off", chars), times.first,
                  times.second, 2.0);
    }
  });
}

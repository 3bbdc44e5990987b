// How parts of the window look, photographed in the light and the dark theme,
// in English and Japanese: a callout box, one typed line by line, a
// focused row beside the selected one, the startup guide as it opens, and
// Settings in a small window.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "e2e/window_test.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class WindowLooks : public WindowTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Shows the page in the locale, with the startup guide closed or not.
  void show_in(const std::string& locale, bool guide_dismissed) {
    ASSERT_EQ(store_backend_locale(*session_, locale), "");
    session_->execute(
        fmt::format("localStorage.setItem('quorvellin.shell-preferences.v1', JSON.stringify({{ setupCompleted: true, "
                    "startupGuideDismissed: {}, locale: {} }}));",
                    guide_dismissed ? "true" : "false", json(locale).dump()));
    session_->refresh();
    ASSERT_EQ(session_->wait_for(
                  fmt::format("return document.documentElement.lang === {} && !!document.querySelector('.cm-line');",
                              json(locale).dump()),
                  20s),
              json(true))
        << logs();
  }

  std::string save_note(const std::string& title, const std::string& text) {
    const auto saved =
        call(fmt::format("return await bridge.invoke('save_journal_entry', {{ draft: {{ text: {}, title: {}, "
                         "folderPath: 'notes' }} }});",
                         json(text).dump(), json(title).dump()));
    EXPECT_TRUE(saved.contains("value")) << saved.dump();
    return saved.value("value", "");
  }

  void open_note(const std::string& id) {
    session_->execute(fmt::format(
        "window.__QUORVELLIN_TEST_UI__.openDataSource({{ sourceId: '{}', sourceType: 'JournalEntry' }});", id));
    ASSERT_EQ(session_->wait_for(fmt::format("return document.querySelector('.editor-tab[data-active=\"true\"]')"
                                             "?.dataset.tabKey === 'note:{}' && !!document.querySelector('.cm-line');",
                                             id),
                                 10s),
              json(true))
        << logs();
  }
};

TEST_P(WindowLooks, CalloutsRowsTheGuideAndANarrowSettingsScreen) {
  const std::string theme = GetParam();
  const std::string shade = theme == "Adwaita:dark" ? "dark" : "light";
  start_window(theme);
  complete_setup();
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('.cm-line');", 20s), json(true)) << logs();
  const auto first =
      save_note("callouts", "# Boxes\n\n> [!NOTE] Heads up\n> A callout.\n> Its second line.\n\nafter\n");
  const auto second = save_note("second", "# Second\n");

  for (const std::string locale : {"en", "ja"}) {
    SCOPED_TRACE(locale);
    ASSERT_NO_FATAL_FAILURE(show_in(locale, true));
    ASSERT_NO_FATAL_FAILURE(open_note(first));

    // The box holds the body's text without the quote markers, on no line of its own.
    ASSERT_EQ(
        session_->wait_for("return document.querySelector('.cm-preview-callout__body')?.textContent ?? null;", 5s),
        json("A callout.\nIts second line."));
    EXPECT_EQ(session_->execute("return [...document.querySelectorAll('.cm-line')].map(l => l.textContent)"
                                ".filter(t => t.includes('callout') || t.startsWith('>'));"),
              json::array());
    save_screenshot(fmt::format("looks-callout-{}-{}", locale, shade));

    // Typed line by line with the keys in a note of its own: while the caret is
    // in it the callout is quote lines that show no marker but on the caret's
    // line, and it becomes the box once the caret leaves it.
    ASSERT_NO_FATAL_FAILURE(open_note(save_note("typed-" + locale, "# Typed\n")));
    click(".cm-line:last-child");
    session_->press_keys({kEnd});
    session_->type_text("> [!NOTE] Typed");
    session_->press_keys({kEnter});
    session_->type_text("A callout.");
    ASSERT_EQ(session_->wait_for(fmt::format("return window.__QUORVELLIN_TEST_EDITOR__?.text().endsWith({}) || null;",
                                             json("> [!NOTE] Typed\n> A callout.").dump()),
                                 5s),
              json(true));
    await_frames();
    const auto markers = [&] {
      return session_->execute(
          "const node = getSelection().anchorNode; const own = (node instanceof Element ? node : node.parentElement)"
          ".closest('.cm-line'); const lines = [...document.querySelectorAll('.cm-line')];"
          "return { caret: own?.textContent ?? null, markers: lines.filter(l => l !== own &&"
          " l.textContent.trimStart().startsWith('>')).map(l => l.textContent),"
          " quoted: lines.filter(l => l.classList.contains('cm-preview-quote')).length };");
    };
    const auto editing = markers();
    EXPECT_EQ(editing["caret"], "> A callout.") << editing.dump();
    EXPECT_EQ(editing["markers"], json::array()) << editing.dump();
    EXPECT_EQ(editing["quoted"], 2) << editing.dump();
    save_screenshot(fmt::format("looks-callout-typed-{}-{}", locale, shade));
    // Enter twice ends the quote; the caret below it leaves the box drawn.
    session_->press_keys({kEnter});
    session_->press_keys({kEnter});
    session_->type_text("after");
    ASSERT_EQ(
        session_->wait_for(
            "return document.querySelector('.cm-preview-callout__body')?.textContent === 'A callout.' || null;", 5s),
        json(true))
        << markers().dump();
    const auto left = markers();
    EXPECT_EQ(left["markers"], json::array()) << left.dump();
    EXPECT_EQ(left["caret"], "after") << left.dump();
    save_screenshot(fmt::format("looks-callout-typed-box-{}-{}", locale, shade));
    // The up arrow from the line below steps into the box's last line, which
    // opens it for editing.
    session_->press_keys({kUp});
    ASSERT_EQ(session_->wait_for("return document.querySelector('.cm-preview-callout') ? null : true;", 5s),
              json(true));
    await_frames();
    const auto stepped = markers();
    EXPECT_EQ(stepped["caret"], "> A callout.") << stepped.dump();
    EXPECT_EQ(stepped["markers"], json::array()) << stepped.dump();
    // A click on the drawn box's head puts the caret at the end of the opening
    // line: what is typed lands there, and the keys take it back.
    ASSERT_NO_FATAL_FAILURE(open_note(first));
    click(".cm-preview-callout__head");
    ASSERT_EQ(session_->wait_for("return document.querySelector('.cm-preview-callout') ? null : true;", 5s),
              json(true));
    session_->type_text(" now");
    EXPECT_EQ(session_->wait_for(fmt::format("return window.__QUORVELLIN_TEST_EDITOR__?.text().includes({}) || null;",
                                             json("> [!NOTE] Heads up now\n> A callout.").dump()),
                                 5s),
              json(true));
    for (int n = 0; n < 4; ++n) session_->press_keys({kBackspace});
    ASSERT_EQ(session_->wait_for(fmt::format("return window.__QUORVELLIN_TEST_EDITOR__?.text().includes({}) || null;",
                                             json("> [!NOTE] Heads up\n> A callout.").dump()),
                                 5s),
              json(true));

    // The open note's row is selected; the keyboard's focus on another row is
    // drawn apart from it.
    const auto pressed = "return document.querySelector('.notes-row[aria-current=\"true\"]')?.dataset.path ?? null;";
    ASSERT_TRUE(session_->wait_for(pressed, 10s).is_string()) << logs();
    session_->execute(
        "const other = [...document.querySelectorAll('.notes-row--note')].find(r => r.getAttribute('aria-current')"
        " !== 'true'); other.focus();");
    const auto drawn = session_->execute(
        "const look = (r) => { const s = getComputedStyle(r); return [s.backgroundColor, s.outlineStyle,"
        " s.outlineColor]; };"
        "const probe = document.createElement('span'); probe.style.color = 'var(--accent)';"
        "document.body.append(probe); const accent = getComputedStyle(probe).color; probe.remove();"
        "return { focused: look(document.activeElement),"
        " selected: look(document.querySelector('.notes-row[aria-current=\"true\"]')), accent };");
    // Not filled as the selection is, and ringed in the accent, dashed: no solid
    // accent edge that reads as a second selection.
    EXPECT_NE(drawn["focused"][0], drawn["selected"][0]) << drawn.dump();
    EXPECT_EQ(drawn["focused"][1], "dashed") << drawn.dump();
    EXPECT_EQ(drawn["focused"][2], drawn["accent"]) << drawn.dump();
    save_screenshot(fmt::format("looks-rows-{}-{}", locale, shade));

    // The startup guide shows its text from its first frame, without a fade.
    ASSERT_NO_FATAL_FAILURE(show_in(locale, false));
    session_->execute(
        "window.__qvGuideFrames = [];"
        "const sample = () => { const d = document.querySelector('.startup-guide-dialog');"
        "  if (d) window.__qvGuideFrames.push([getComputedStyle(d.closest('.firstrun-overlay')).animationName,"
        "    getComputedStyle(d.closest('.dialog')).animationName,"
        "    d.querySelector('.startup-guide__body')?.textContent.length ?? 0]);"
        "  if (window.__qvGuideFrames.length < 30) requestAnimationFrame(sample); };"
        "requestAnimationFrame(sample);");
    ASSERT_EQ(session_->wait_for("return window.__qvGuideFrames.length >= 30 || null;", 10s), json(true));
    const auto frames = session_->execute("return window.__qvGuideFrames;");
    // No fade makes the panel a layer of its own, painted after its background.
    EXPECT_EQ(frames[0][0], "none") << frames.dump();
    EXPECT_EQ(frames[0][1], "none") << frames.dump();
    EXPECT_GT(frames[0][2].get<int>(), 200) << frames.dump();
    save_screenshot(fmt::format("looks-guide-{}-{}", locale, shade));
    click(".startup-guide-dialog [data-action=\"close-guide\"]");

    // A small window: the sidebar gives way and Settings keeps a usable column.
    session_->set_window_size(640, 480);
    ASSERT_EQ(session_->wait_for("return window.innerWidth <= 640 || null;", 5s), json(true));
    session_->execute("window.__QUORVELLIN_TEST_UI__.openScreen({ screenId: 'settings' });");
    ASSERT_TRUE(appears("[data-settings-state=\"ready\"]", 20s)) << logs();
    const auto widths = session_->execute(
        "const w = (s) => Math.round(document.querySelector(s).getBoundingClientRect().width);"
        "return [w('.sidebar'), w('[data-settings-card=\"language\"]')];");
    EXPECT_LE(widths[0].get<int>(), 208) << widths.dump();
    EXPECT_GE(widths[1].get<int>(), 380) << widths.dump();
    save_screenshot(fmt::format("looks-settings-640-{}-{}", locale, shade));
    session_->set_window_size(1280, 800);
    ASSERT_EQ(session_->wait_for("return window.innerWidth > 1000 || null;", 5s), json(true));
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, WindowLooks, ::testing::Values("Adwaita", "Adwaita:dark"),
                         [](const auto& info) { return std::string(info.param) == "Adwaita" ? "Light" : "Dark"; });

}  // namespace
}  // namespace qv::test::e2e

// Details of the Markdown editor in the real window: images beside a note,
// the way out of an editor that takes Tab, the length past which the preview
// stays off, and the editor's name in the interface language.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "e2e/window_test.hpp"

namespace qv::test::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A 24 by 24 pixel PNG.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0xd,  0xa,  0x1a, 0xa,  0x0,  0x0,  0x0,  0xd,  0x49, 0x48, 0x44, 0x52, 0x0,  0x0,  0x0,
    0x18, 0x0,  0x0,  0x0,  0x18, 0x8,  0x2,  0x0,  0x0,  0x0,  0x6f, 0x15, 0xaa, 0xaf, 0x0,  0x0,  0x0,  0x6d, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9c, 0xad, 0xc2, 0x91, 0x1a, 0xc2, 0x0,  0x0,  0x85, 0xd1, 0xfb, 0x38, 0xe1, 0x30, 0xb8,
    0x10, 0xe,  0xc3, 0x61, 0x18, 0xe,  0xc3, 0x30, 0x1c, 0xe,  0xc3, 0x61, 0x18, 0x86, 0x3f, 0x86, 0xc3, 0x1e, 0xa5,
    0x97, 0xf8, 0xcf, 0x77, 0xc2, 0xa1, 0xca, 0x30, 0x54, 0x19, 0x8e, 0x55, 0x86, 0x53, 0x95, 0x61, 0xac, 0x32, 0x9c,
    0xab, 0xc,  0x53, 0x95, 0xe1, 0x52, 0x65, 0xb8, 0x56, 0x19, 0xe6, 0x2a, 0xc3, 0xad, 0xca, 0x70, 0xaf, 0x32, 0x3c,
    0xaa, 0xc,  0x4b, 0x95, 0x61, 0xad, 0x32, 0x3c, 0xab, 0xc,  0x5b, 0x95, 0xe1, 0x55, 0x65, 0x78, 0x57, 0x19, 0x3e,
    0x55, 0x6,  0xaa, 0xc,  0xdf, 0x2a, 0xc3, 0x5e, 0x65, 0xf8, 0x55, 0xf9, 0x7,  0x9,  0xe2, 0x72, 0x2e, 0x2b, 0x1d,
    0x15, 0xd5, 0x0,  0x0,  0x0,  0x0,  0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

void write_png(const std::filesystem::path& path) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof(kPng));
}

class EditorDetails : public WindowTest {
 protected:
  void start_session(const std::string& gtk_theme) {
    start_window(gtk_theme);
    complete_setup();
    ASSERT_EQ(session_->wait_for("return !!document.querySelector('.cm-editor[data-live-preview]');", 20s), json(true))
        << logs();
  }

  // Saves the text as a note in the folder and shows it; answers its path in the workspace.
  std::string open_note(const std::string& title, const std::string& text, const std::string& folder = "notes") {
    const auto saved =
        call(fmt::format("return await bridge.invoke('save_journal_entry', {{ draft: {{ text: {}, title: {}, "
                         "folderPath: {} }} }});",
                         json(text).dump(), json(title).dump(), json(folder).dump()));
    EXPECT_TRUE(saved.contains("value")) << saved.dump();
    const std::string id = saved.value("value", "");
    session_->execute(fmt::format(
        "window.__QUORVELLIN_TEST_UI__.openDataSource({{ sourceId: '{}', sourceType: 'JournalEntry' }});", id));
    EXPECT_EQ(session_->wait_for(fmt::format("return document.querySelector('.editor-tab[data-active=\"true\"]')"
                                             "?.dataset.tabKey === 'note:{}' && !!document.querySelector('.cm-line');",
                                             id),
                                 10s),
              json(true))
        << logs();
    const auto row = call(
        fmt::format("return await bridge.invoke('list_data_source_summaries', {{ ids: [{}] }});", json(id).dump()));
    return row["value"][0]["filePath"].get<std::string>();
  }

  // Whether the focus is in the editor's text.
  json focus_in_editor() { return session_->execute("return !!document.activeElement?.closest('.cm-content');"); }
};

TEST_F(EditorDetails, ImagesBesideTheNoteShowAndAFailedOneNamesItsPath) {
  start_session("Adwaita");
  const auto garden = workspace_root() / "notes" / "garden";
  std::filesystem::create_directories(garden);
  write_png(garden / "chart one.png");
  write_png(workspace_root() / "notes" / "up.png");
  const auto path = open_note("plants",
                              "# Plants\n\n![chart](chart%20one.png)\n\n![up](../up.png)\n\n![gone](gone.png)\n\n"
                              "![outside](../../../outside.png)\n\nend\n",
                              "notes/garden");
  ASSERT_EQ(path.rfind("notes/garden/", 0), 0u) << path;

  // Both files beside the note are read through the backend.
  EXPECT_EQ(session_->wait_for("const shown = [...document.querySelectorAll('.cm-preview-image[data-state=\"loaded\"]"
                               " img')];"
                               "return shown.length === 2 ? shown.map(i => [i.alt, i.naturalWidth, i.src.slice(0, 15)])"
                               " : null;",
                               10s),
            json({{"chart", 24, "data:image/png;"}, {"up", 24, "data:image/png;"}}))
      << logs();
  // A missing one says it failed and where it looked; one that climbs out of
  // the workspace is not read at all and names the path as written.
  EXPECT_EQ(
      session_->wait_for("const failed = [...document.querySelectorAll('.cm-preview-image[data-state=\"failed\"]')];"
                         "return failed.length === 2 ? failed.map(f => f.textContent) : null;",
                         10s),
      json({"goneImage failed to load: notes/garden/gone.png", "outsideImage failed to load: ../../../outside.png"}));
  EXPECT_EQ(session_->execute("return document.querySelector('.cm-preview-image__error').title;"),
            json((workspace_root() / "notes/garden/gone.png").string()));
  save_screenshot("editor-relative-images-light");
}

TEST_F(EditorDetails, TabIndentsAndEscapeThenTabLeavesTheRingedEditor) {
  start_session("Adwaita");
  open_note("keys", "# Keys\n\nfirst line\n");
  // The editor says how to leave it.
  EXPECT_EQ(session_->execute("const id = document.querySelector('.cm-content').getAttribute('aria-describedby');"
                              "return document.getElementById(id)?.textContent ?? null;"),
            json("Tab indents the line. To leave the editor, press Escape, then Tab."));
  const auto ring =
      "const s = getComputedStyle(document.querySelector('.cm-editor'));"
      "return [s.outlineStyle, s.outlineWidth];";
  EXPECT_EQ(session_->execute(ring), json({"none", "0px"}));

  // Focused from the page, without a pointer: the editor is ringed and Tab stays in it.
  session_->execute("document.querySelector('.cm-content').focus();");
  ASSERT_EQ(focus_in_editor(), json(true));
  EXPECT_EQ(
      session_->wait_for("return document.querySelector('.cm-editor').classList.contains('cm-focused') || null;", 3s),
      json(true));
  EXPECT_EQ(session_->execute(ring), json({"solid", "2px"}));
  save_screenshot("editor-focus-ring-light");
  session_->press_keys({kTab});
  EXPECT_EQ(focus_in_editor(), json(true));
  EXPECT_EQ(session_->execute("return window.__QUORVELLIN_TEST_EDITOR__.text().startsWith('    ') || "
                              "window.__QUORVELLIN_TEST_EDITOR__.text();"),
            json(true));

  // Escape, then Tab, moves on to the next control.
  session_->press_keys({kEscape});
  session_->press_keys({kTab});
  EXPECT_EQ(focus_in_editor(), json(false));
  EXPECT_NE(session_->execute("return document.activeElement?.tagName ?? null;"), json("BODY"));
  // The editor learns of the focus it lost from the page's events, a moment later.
  EXPECT_EQ(
      session_->wait_for("return !document.querySelector('.cm-editor').classList.contains('cm-focused') || null;", 3s),
      json(true));
  EXPECT_EQ(session_->execute(ring), json({"none", "0px"}));
}

TEST_F(EditorDetails, ThePreviewStaysOnAtFiveThousandLinesAndSaysWhenItIsOff) {
  start_session("Adwaita");
  std::string lines;
  for (int i = 1; i <= 5000; ++i) lines += fmt::format("line {}\n", i);
  open_note("five thousand", lines);
  // The file's lines as written, each ended by a line break.
  ASSERT_EQ(session_->execute("const t = window.__QUORVELLIN_TEST_EDITOR__.text();"
                              "return [t.split('\\n').length, t.endsWith('line 5000\\n')];"),
            json({5001, true}));
  const auto state =
      "const editor = document.querySelector('.cm-editor');"
      "return [editor.hasAttribute('data-live-preview'),"
      " document.querySelector('.editor-surface__notice')?.textContent ?? null];";
  EXPECT_EQ(session_->execute(state), json({true, nullptr}));

  // One line more: the preview is off, and a line above the text says why.
  session_->execute("window.__QUORVELLIN_TEST_EDITOR__.append('line 5001\\n');");
  EXPECT_EQ(session_->wait_for("return document.querySelector('.cm-editor').hasAttribute('data-live-preview') ? null"
                               " : document.querySelector('.editor-surface__notice')?.textContent ?? null;",
                               5s),
            json("Live preview is off: this note is over 500,000 characters or 5,000 lines."));
  save_screenshot("editor-preview-off-light");
  // Taken back, the preview returns and the notice goes.
  session_->execute("document.querySelector('.cm-content').focus();");
  session_->press_keys({kControl, kEnd});
  session_->press_keys({kBackspace});
  session_->press_keys({kShift, kHome});
  session_->press_keys({kBackspace});
  EXPECT_EQ(session_->wait_for("const editor = document.querySelector('.cm-editor');"
                               "return editor.hasAttribute('data-live-preview') &&"
                               " !document.querySelector('.editor-surface__notice') || null;",
                               5s),
            json(true))
      << session_->execute("return window.__QUORVELLIN_TEST_EDITOR__.text().slice(-30);");
}

// The editor behind the wizard takes the language the wizard switches to.
TEST_F(EditorDetails, TheEditorsNameFollowsTheWizardsLanguage) {
  start_window("Adwaita");
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('.setup-flow') &&"
                               " document.querySelector('.cm-content')?.getAttribute('aria-label') || null;",
                               20s),
            json("Body"))
      << logs();
  click("[data-locale=\"es\"]");
  EXPECT_EQ(session_->wait_for("const label = document.querySelector('.cm-content').getAttribute('aria-label');"
                               "return label === 'Cuerpo' || label;",
                               5s),
            json(true));
  EXPECT_EQ(session_->execute("const id = document.querySelector('.cm-content').getAttribute('aria-describedby');"
                              "return document.getElementById(id)?.textContent ?? null;"),
            json("Tab sangra la línea. Para salir del editor, pulsa Escape y después Tab."));
}

}  // namespace
}  // namespace qv::test::e2e

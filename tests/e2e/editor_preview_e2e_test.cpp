// The live preview and the macro recorder of the Markdown editor in the real
// window: what a note shows, what the grid and the check boxes write to disk,
// the diagrams, formulas and images, what the page fetches from the web, and
// a recorded edit played back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/window_test.hpp"
#include "support/loopback_http_server.hpp"
#include "support/wait_until.hpp"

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

// Reads the file as raw bytes, so line ends are compared as they lie on disk. A file that cannot
// be opened gives an empty string rather than an error, which lets wait_for_file keep polling
// until the file appears.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test begins with a running window, setup done and the editor in live preview. The tests act
// through scripts and real key presses, then compare three views of a note: the drawn page, the
// editor's document through text(), and the file on disk.
class EditorPreview : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // A skip or fatal failure in GoogleTest returns only from the function it occurs in, so the
    // base SetUp may have ended early while this one goes on. Without this check a window would be
    // started on a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    start_session("Adwaita");
  }

  // Also called in the middle of a test to change the theme: the diagram test calls it a second
  // time with the dark one. Setup is completed on every call, before the wait for the editor.
  void start_session(const std::string& gtk_theme) {
    start_window(gtk_theme);
    complete_setup();
    // The double negation turns the element into a plain true. Returned as it is, an element would
    // arrive as a WebDriver reference object and never equal json(true).
    ASSERT_EQ(session_->wait_for("return !!document.querySelector('.cm-editor[data-live-preview]');", 20s), json(true))
        << logs();
  }

  // Saves the text as a note and shows it; answers its path in the workspace.
  std::filesystem::path open_note(const std::string& title, const std::string& text) {
    // Doubled braces are fmt's way to write one literal brace. Dumping the text as JSON gives a
    // quoted script literal, so line breaks, quotes and backslashes in a note arrive unchanged:
    // the backslash of an escaped pipe would otherwise be lost in the script.
    const auto saved =
        call(fmt::format("return await bridge.invoke('save_journal_entry', {{ draft: {{ text: {}, title: {}, "
                         "folderPath: 'notes' }} }});",
                         json(text).dump(), json(title).dump()));
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. When
    // the save fails, the id is empty and the wait for the tab below reports a failure as well.
    EXPECT_TRUE(saved.contains("value")) << saved.dump();
    const std::string id = saved.value("value", "");
    session_->execute(fmt::format(
        "window.__QUORVELLIN_TEST_UI__.openDataSource({{ sourceId: '{}', sourceType: 'JournalEntry' }});", id));
    // Both conditions are needed. A drawn line alone could belong to the note that was shown
    // before, and the tab key alone does not say that the editor has any lines yet.
    EXPECT_EQ(session_->wait_for(fmt::format("return document.querySelector('.editor-tab[data-active=\"true\"]')"
                                             "?.dataset.tabKey === 'note:{}' && !!document.querySelector('.cm-line');",
                                             id),
                                 10s),
              json(true))
        << logs();
    // Saving answers only the id, so the path takes a second call. One id is asked for, hence row
    // 0, and its filePath is relative to the workspace root.
    const auto row = call(
        fmt::format("return await bridge.invoke('list_data_source_summaries', {{ ids: [{}] }});", json(id).dump()));
    return workspace_root() / row["value"][0]["filePath"].get<std::string>();
  }

  // The editor's text as the document holds it.
  std::string text() {
    // Asks the editor's document and not the page, because the preview leaves markup out of the
    // drawn lines: a line drawn as "some bold word" is still "some **bold** word" here.
    return session_->execute("return window.__QUORVELLIN_TEST_EDITOR__.text();").get<std::string>();
  }

  // Waits until the file on disk holds the text.
  bool wait_for_file(const std::filesystem::path& path, const std::string& text) {
    // Looks for a fragment, so a caller names only the part it cares about and other content of
    // the file does not matter. After ten seconds it answers false; callers then print what the
    // file holds.
    return wait_until([&] { return read_file(path).find(text) != std::string::npos; }, 10s);
  }
};

TEST_F(EditorPreview, MarkupShowsOnlyOnTheCaretLineAndTheGridAndBoxesWriteTheFile) {
  // The table has no delimiter row between its two lines and is drawn as a grid all the same. In
  // the note the second header cell reads b \| c, with one backslash; the other one belongs to the
  // C++ literal.
  const auto path = open_note("grid", "first line\nsome **bold** word\n\n| a | b \\| c |\n| 1 | 2 |\n\n- [ ] task\n");
  // Two rows of two cells make 4. If the escaped pipe split its cell, the header would have three
  // cells and the count would be 5.
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.cm-preview-table__cell').length;", 5s), json(4));
  // Searches for the bare word, so the same script finds the line with its asterisks shown or
  // hidden. It gives null when no line holds the word.
  const auto bold_line =
      "return [...document.querySelectorAll('.cm-line')].find(l => l.textContent.includes('bold'))"
      "?.textContent ?? null;";
  EXPECT_EQ(session_->execute(bold_line), json("some bold word"));
  // The caret on the line shows its asterisks; leaving the line hides them.
  const auto line = [&](int index) {
    // The script returns an element, which WebDriver hands over as an object with a single member.
    // The callers take that member's value, the element id, through begin() and so need not know
    // its key.
    return session_->execute(fmt::format("return document.querySelectorAll('.cm-line')[{}];", index));
  };
  session_->click(line(1).begin().value().get<std::string>());
  EXPECT_EQ(session_->wait_for(bold_line, 3s), json("some **bold** word"));
  session_->click(line(0).begin().value().get<std::string>());
  EXPECT_EQ(session_->wait_for(bold_line, 3s), json("some bold word"));
  // The escaped pipe is one cell's text, as written.
  EXPECT_EQ(session_->execute("return [...document.querySelectorAll('.cm-preview-table__cell')].map(c => c.value);"),
            json({"a", "b \\| c", "1", "2"}));

  // A cell edit rewrites the table with a delimiter row and leaves the other cells alone.
  session_->click(session_->find_element(".cm-preview-table__cell[data-row='1'][data-column='0']"));
  // End puts the caret behind the 1 already in the cell, so typing 0|x makes 10|x. The pipe is
  // content here, and the file must hold it as 10\|x or the row would gain a third cell.
  session_->press_keys({kEnd});
  session_->type_text("0|x");
  session_->press_keys({kTab});
  ASSERT_TRUE(wait_for_file(path, "| a | b \\| c |\n| --- | --- |\n| 10\\|x | 2 |\n")) << read_file(path);
  // The focus went on to the next cell of the rewritten grid.
  EXPECT_EQ(session_->wait_for("const a = document.activeElement;"
                               "return a?.classList.contains('cm-preview-table__cell') && a.dataset.row === '1' &&"
                               " a.dataset.column === '1' || null;",
                               3s),
            json(true));

  // The task box writes an x.
  session_->click(session_->find_element(".cm-preview-task"));
  // Only the mark between the brackets changes, from a space to x. The file is checked first and
  // the drawn box after it, so both must agree.
  ASSERT_TRUE(wait_for_file(path, "- [x] task\n")) << read_file(path);
  EXPECT_EQ(session_->wait_for("return document.querySelector('.cm-preview-task')?.checked || null;", 3s), json(true));
}

// A table typed key by key stays text while the caret is in it, so the keys
// land where they are typed; below it, the grid is drawn.
TEST_F(EditorPreview, ATableTypedKeyByKeyStaysTextWhileTheCaretIsInIt) {
  // Counts drawn grid cells. Zero means the table is shown as plain text; the delimiter row is
  // never a cell, so a header and one row of two columns count as 4.
  const auto cells = "return document.querySelectorAll('.cm-preview-table__cell').length;";
  // Waits until the active tab is saved and its key begins with note:, then cuts off those five
  // characters to get the id. The path is looked up from the id as in open_note.
  const auto saved_path = [&]() -> std::filesystem::path {
    const auto key = session_->wait_for(
        "const tab = document.querySelector('.editor-tab[data-active=\"true\"]');"
        "return document.querySelector('.text-editor').dataset.saveStatus === 'saved' &&"
        " tab.dataset.tabKey.startsWith('note:') ? tab.dataset.tabKey.slice(5) : null;",
        10s);
    // When the wait runs out there is no string to look up. The empty path lets the caller's
    // ASSERT stop the test, which this lambda cannot do because it returns a value.
    if (!key.is_string()) return {};
    const auto row =
        call(fmt::format("return await bridge.invoke('list_data_source_summaries', {{ ids: [{}] }});", key.dump()));
    return workspace_root() / row["value"][0]["filePath"].get<std::string>();
  };

  // From scratch, in the new tab.
  session_->click(session_->find_element(".cm-content"));
  // Selects everything, so the typed text replaces whatever the tab holds and the exact comparison
  // with text() below can succeed.
  session_->press_keys({kControl, "a"});
  session_->type_text("# Table test\n\n| a | b |\n|---|---|\n| 1 | 2 |");
  // The caret still stands at the end of the last row, inside the table, so no cell may be drawn
  // yet.
  EXPECT_EQ(session_->execute(cells), json(0));
  // The first Enter ends the row and the second leaves a blank line, which ends the table. With
  // the caret now below it, the grid may appear.
  session_->type_text("\n\nbelow the table");
  EXPECT_EQ(text(), "# Table test\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nbelow the table");
  EXPECT_EQ(session_->wait_for(cells, 3s), json(4));
  const auto first = saved_path();
  ASSERT_FALSE(first.empty()) << logs();
  // The file can be read at once because saved_path has already waited for the saved state. It
  // ends with a line break that the editor's own text lacks, as the comparison with text() above
  // shows.
  EXPECT_NE(read_file(first).find("# Table test\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nbelow the table\n"),
            std::string::npos)
      << read_file(first);

  // Below a written table, under a list: a new row joins it as typed.
  const auto second = open_note("rows", "- item above\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
  ASSERT_EQ(session_->wait_for(cells, 5s), json(4));
  session_->click(session_->find_element(".cm-content"));
  // The note ends with a line break, so the end of the document is the empty line right under the
  // table. A row typed there touches the table and becomes part of it: three rows of two cells, 6
  // in all.
  session_->press_keys({kControl, kEnd});
  session_->type_text("| 3 | 4 |\n\ndone");
  EXPECT_EQ(text(), "- item above\n\n| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n\ndone");
  EXPECT_EQ(session_->wait_for(cells, 3s), json(6));
  ASSERT_TRUE(wait_for_file(second, "- item above\n\n| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n\ndone\n"))
      << read_file(second);
}

// One note with every kind, shown and photographed in the light and the dark theme.
TEST_F(EditorPreview, DiagramsFormulasImagesAndBoxesAreDrawn) {
  const auto image = dir_.path() / "workspace-image.png";
  // The stream is a temporary, closed at the end of this statement, so the image is complete on
  // disk before the note that names it is opened.
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof(kPng));
  // This text goes through fmt for the image path, which is why the braces of the formulas are
  // doubled. The second diagram has an arrow without a target: it must fail on its own and leave
  // the first one drawn.
  const std::string note = fmt::format(
      "# Every kind\n\n"
      "## Diagrams\n\n"
      "```mermaid\ngraph TD\n  A[Start] --> B[End]\n```\n\n"
      "```mermaid\ngraph TD\n  A -->\n```\n\n"
      "## Maths\n\n"
      "Inline $e^{{i\\pi}} + 1 = 0$ here.\n\n"
      "$$\n\\int_0^1 x^2 \\, dx = \\frac{{1}}{{3}}\n$$\n\n"
      "## Images\n\n"
      "![workspace image]({})\n\n"
      "![missing](/no/such/image.png)\n",
      image.string());
  // Not passed through fmt, so braces would stand for themselves here. The tip holds a code fence
  // of its own, and the plain quote further down has no callout mark.
  const std::string boxes =
      "# Boxes and marks\n\n"
      "https://example.org/article\n\n"
      "| Kind | Shown as |\n| :--- | :---: |\n| table | grid |\n\n"
      "> [!WARNING] Careful\n> the body\n\n"
      ":::tip Hint\nshort\n```\ninside\n```\n:::\n\n"
      "<details>\n<summary>More</summary>\nhidden text\n</details>\n\n"
      "Term\n: its definition\n\n"
      "A claim[^1] with a <span style=\"color: #c00\">red</span> word, ~~gone~~ and `code`.\n\n"
      "[^1]: The source.\n\n"
      "---\n\n"
      "> quoted\n\n"
      "```js\nconst x = 1;\n```\n\n"
      "- [x] done\n- [ ] open\n";
  open_note("kinds", note);
  // Waits for the final state of both diagrams, one drawn and one failed. The checks below pick a
  // diagram by its position and would otherwise look at one still being worked on.
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.cm-preview-diagram').length === 2 &&"
                               " !!document.querySelector('.cm-preview-diagram[data-state=\"drawn\"] svg') &&"
                               " !!document.querySelector('.cm-preview-diagram[data-state=\"failed\"]') || null;",
                               20s),
            json(true))
      << logs();
  // A script expression and not a whole statement, so it can follow "return" or have a click
  // appended. Index 1 is the second diagram in the note, the one with the incomplete arrow.
  const std::string broken = "[...document.querySelectorAll('.cm-preview-diagram')][1]";
  EXPECT_EQ(session_->execute("return " + broken + ".querySelector('.cm-preview-diagram__drawing').textContent;"),
            json("Mermaid preview unavailable"));
  // The broken diagram still zooms.
  session_->execute(broken + ".querySelector('[aria-label=\"Zoom in Mermaid diagram\"]').click();");
  // The first click brings the level to 125%. The second one below reaches the upper limit, where
  // the button turns itself off.
  EXPECT_EQ(session_->execute("return " + broken + ".querySelector('.cm-preview-diagram__level').textContent;"),
            json("125%"));
  session_->execute(broken + ".querySelector('[aria-label=\"Zoom in Mermaid diagram\"]').click();");
  EXPECT_EQ(
      session_->execute("return " + broken + ".querySelector('[aria-label=\"Zoom in Mermaid diagram\"]').disabled;"),
      json(true));

  // Formulas, inline and displayed.
  EXPECT_EQ(
      session_->wait_for("return document.querySelectorAll('.cm-preview-maths--drawn .katex').length || null;", 10s),
      json(2));
  // KaTeX wraps a formula in katex-display only in display mode, so this tells the block between
  // the double dollars from the inline one. The count of 2 above covers both.
  EXPECT_EQ(session_->execute("return !!document.querySelector('.cm-preview-maths--display .katex-display');"),
            json(true));

  // The workspace image is read through the backend; a missing one shows its
  // alt text and says it failed at that path.
  EXPECT_EQ(session_->wait_for("const img = document.querySelector('.cm-preview-image[data-state=\"loaded\"] img');"
                               "return img ? [img.src.slice(0, 15), img.naturalWidth] : null;",
                               10s),
            json({"data:image/png;", 24}));
  // The text content joins the alt text "missing" and the message without a space, since they are
  // separate elements on the page.
  EXPECT_EQ(session_->wait_for("return document.querySelector('.cm-preview-image[data-state=\"failed\"]')"
                               "?.textContent ?? null;",
                               5s),
            json("missingImage failed to load: /no/such/image.png"));

  // A folded section hides its lines up to the next heading of its level.
  save_screenshot("editor-preview-diagrams-light");
  // The picture is taken before this click because the fold removes the diagrams from the page.
  // Both diagrams lie under the note's first heading, so closing that section must bring their
  // count to 0.
  session_->click(session_->find_element("button.cm-preview-fold[title='Collapse section']"));
  EXPECT_EQ(session_->wait_for("return document.querySelectorAll('.cm-preview-diagram').length === 0 || null;", 3s),
            json(true));
  EXPECT_EQ(session_->execute("return document.querySelector('button.cm-preview-fold').title;"),
            json("Expand section"));

  // Boxes and marks.
  open_note("boxes", boxes);
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('.cm-preview-link-card') || null;", 5s), json(true));
  // The two labels come in document order. The line "> quoted" must not add a third, as it is an
  // ordinary quote.
  EXPECT_EQ(session_->execute("return [...document.querySelectorAll('.cm-preview-callout')].map(c =>"
                              " c.querySelector('.cm-preview-callout__label').textContent);"),
            json({"Warning", "Tip"}));
  EXPECT_EQ(session_->execute("return document.querySelector('.cm-preview-details summary').textContent;"),
            json("More"));
  EXPECT_EQ(session_->execute("return document.querySelector('.cm-preview-definitions dt').textContent;"),
            json("Term"));
  EXPECT_EQ(session_->execute("return document.querySelector('.cm-preview-footnote-ref').textContent;"), json("[1]"));
  // The note writes the colour as #c00, short for #cc0000. The browser reports it in decimal: cc
  // is 12 * 16 + 12 = 204.
  EXPECT_EQ(session_->execute("return document.querySelector('.cm-preview-color').style.color;"),
            json("rgb(204, 0, 0)"));
  EXPECT_EQ(session_->execute("return document.querySelector('.cm-preview-link-card__host').textContent;"),
            json("example.org"));
  EXPECT_EQ(session_->execute("return document.querySelector('.cm-preview-fence-badge').textContent;"), json("js"));
  save_screenshot("editor-preview-boxes-light");

  start_session("Adwaita:dark");
  open_note("kinds dark", note);
  // One wait covers the diagram, both formulas and the image, since the picture below is only of
  // use once all of them are drawn.
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('.cm-preview-diagram[data-state=\"drawn\"] svg') &&"
                               " document.querySelectorAll('.cm-preview-maths--drawn').length === 2 &&"
                               " !!document.querySelector('.cm-preview-image[data-state=\"loaded\"]') || null;",
                               20s),
            json(true));
  save_screenshot("editor-preview-diagrams-dark");
  open_note("boxes dark", boxes);
  ASSERT_EQ(session_->wait_for("return !!document.querySelector('.cm-preview-link-card') || null;", 5s), json(true));
  save_screenshot("editor-preview-boxes-dark");
}

// A stand-in for the web: it counts the requests a note's addresses cause.
class WebStandIn {
 public:
  WebStandIn() {
    // The pattern matches every path, so a request nobody expected is recorded too. Each one is
    // answered with a valid PNG: an image that got through would load, and could not be mistaken
    // for a refused one.
    server_.server().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      {
        // The server runs this handler on its own thread while the test reads the list, so both
        // sides take the lock. The inner block gives it back before the answer is built.
        std::lock_guard lock(mutex_);
        requests_.push_back(request.path + (request.has_header("Referer") ? " with referrer" : ""));
      }
      response.set_content(std::string(reinterpret_cast<const char*>(kPng), sizeof(kPng)), "image/png");
    });
    server_.start();
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  LoopbackHttpServer server_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

TEST_F(EditorPreview, AddressesInANoteAreNotFetchedUntilTheUserAsks) {
  WebStandIn web;
  const std::string host = web.url("").substr(7);
  // Besides the plain address, spellings the web view also reads as web
  // addresses: each waits for its own click.
  open_note("web", fmt::format("web\n\n{}\n\n![chart]({})\n\n![a](http:/{}/a.png)\n\n![b](http:\\\\{}\\b.png)\n\n"
                               "![c](HTTP:{}/c.png)\n\nend\n",
                               web.url("/article"), web.url("/chart.png"), host, host, host));
  // The four buttons belong to chart, a, b and c. The plain article address becomes a link card
  // and has no load button.
  ASSERT_EQ(session_->wait_for("return document.querySelectorAll('.cm-preview-image__load').length === 4 || null;", 5s),
            json(true));
  EXPECT_EQ(session_->execute("return document.querySelector('.cm-preview-image__load').textContent;"),
            json("Load image from " + host));
  EXPECT_EQ(session_->execute("return document.querySelector('.cm-preview-link-card__url').textContent;"),
            json(web.url("/article")));
  EXPECT_EQ(session_->execute("return document.querySelector('.cm-preview-image__alt').textContent;"), json("chart"));

  // The page itself loads no web image, whatever asks it to.
  session_->execute(
      fmt::format("window.__qvInjected = 'pending'; const image = new Image();"
                  "image.onload = () => (window.__qvInjected = 'loaded');"
                  "image.onerror = () => (window.__qvInjected = 'refused');"
                  "image.src = '{}';",
                  web.url("/injected.png")));
  // Either event of the image ends the pending state, so a loaded image is reported as such and
  // not as a timeout.
  EXPECT_EQ(session_->wait_for("return window.__qvInjected === 'pending' ? null : window.__qvInjected;", 5s),
            json("refused"));
  // The message is evaluated only when the check fails, and then the list has a first entry to
  // print. Neither the card, the four images nor the injected one may have reached the server.
  EXPECT_TRUE(web.requests().empty()) << web.requests().front();

  // A click lets that one image in, fetched by the program without a referrer.
  session_->click(session_->find_element(".cm-preview-image__load"));
  ASSERT_EQ(session_->wait_for("return document.querySelector('.cm-preview-image[data-state=\"loaded\"] img')"
                               "?.naturalWidth ?? null;",
                               10s),
            json(24));
  // The exact list proves three things: one request was made, it was for the clicked image, and it
  // had no Referer header, which would have added " with referrer" to the entry.
  EXPECT_EQ(web.requests(), std::vector<std::string>{"/chart.png"});
  EXPECT_EQ(session_->execute("return document.querySelector('.cm-preview-image[data-state=\"loaded\"] img').src"
                              ".slice(0, 15);"),
            json("data:image/png;"));
  EXPECT_EQ(session_->execute("return document.querySelectorAll('.cm-preview-image__load').length;"), json(3));
}

TEST_F(EditorPreview, ARecordedListContinuationReplaysAtTheNewPlace) {
  // Counts the changes of the recording mark from before the first key press. Starting should add
  // one and stopping another.
  session_->execute(
      "window.__qvFlips = 0; new MutationObserver(() => window.__qvFlips++).observe("
      "document.querySelector('.cm-editor'), { attributes: true, attributeFilter: ['data-macro-recording'] });");
  session_->click(session_->find_element(".cm-content"));
  session_->press_keys({kControl, "a"});
  session_->type_text("- one");
  const auto recording = "return document.querySelector('.cm-editor').dataset.macroRecording ?? null;";

  // One press starts recording, however the window delivers it.
  session_->press_keys({kControl, kAlt, "m"});
  ASSERT_EQ(session_->wait_for(recording, 3s), json("true"));
  session_->press_keys({kEnter});
  session_->type_text("two");
  // Still one change after the typing. A shortcut handled twice for one press would have switched
  // recording on and off again and left a higher count.
  EXPECT_EQ(session_->execute("return window.__qvFlips;"), json(1));
  session_->press_keys({kControl, kAlt, "m"});
  ASSERT_EQ(session_->wait_for(
                "return document.querySelector('.cm-editor').dataset.macroRecording === undefined || null;", 3s),
            json(true));
  // Only Enter and "two" were typed; the editor added the "- " of the new item itself. That is the
  // behaviour the replay has to repeat.
  EXPECT_EQ(text(), "- one\n- two");

  // Replayed at the end of another bullet line, Enter continues that list.
  session_->press_keys({kControl, kShift, "m"});
  // Returns the text itself when it is not the expected one, so a failure prints what the replay
  // wrote. The caret stands after "- two", and the recorded Enter must start a third item there.
  EXPECT_EQ(session_->wait_for("const t = window.__QUORVELLIN_TEST_EDITOR__.text();"
                               "return t === '- one\\n- two\\n- two' || t;",
                               3s),
            json(true));
  // One start and one stop make 2. The replay must not touch the recording mark.
  EXPECT_EQ(session_->execute("return window.__qvFlips;"), json(2));
}

}  // namespace
}  // namespace qv::test::e2e

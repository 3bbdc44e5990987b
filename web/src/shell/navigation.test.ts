import { describe, expect, it } from "vitest";
import * as nav from "./navigation";

const at = (navigation: nav.Navigation) => ({
  tab: navigation.current.activeTab,
  screen: navigation.current.activeScreen,
  concept: navigation.current.wikiConceptId,
  source: navigation.current.wikiSourceTab,
});

describe("navigation", () => {
  it("a tab shows its default screen, and wiki or core become the wiki page's source tab", () => {
    let n = nav.initialNavigation();
    n = nav.selectTab(n, "core");
    expect(at(n)).toEqual({ tab: "core", screen: "wikiPage", concept: null, source: "core" });
    n = nav.selectTab(n, "dialogue");
    expect(at(n)).toEqual({ tab: "dialogue", screen: "dialogue", concept: null, source: "core" });
    expect(n.entries).toHaveLength(3);
  });

  it("a wiki page opened from the core tab, and a link on it, keep core", () => {
    let n = nav.selectTab(nav.initialNavigation(), "core");
    n = nav.openScreen(n, { screenId: "wikiPage", conceptId: "alpha" });
    n = nav.openScreen(n, { screenId: "wikiPage", conceptId: "beta" });
    expect(at(n)).toEqual({ tab: "core", screen: "wikiPage", concept: "beta", source: "core" });
  });

  it.each([
    ["textEditor", "notes"],
    ["dialogue", "dialogue"],
    ["settings", "wiki"],
    ["wikiPage", "wiki"],
  ] as const)("opening %s from the wiki tab selects %s", (screenId, tab) => {
    const n = nav.openScreen(nav.selectTab(nav.initialNavigation(), "wiki"), { screenId });
    expect(n.current.activeTab).toBe(tab);
  });

  it("from the notes tab a wiki page falls back to the wiki source tab, and a given tab wins", () => {
    const start = nav.initialNavigation();
    expect(at(nav.openScreen(start, { screenId: "wikiPage", conceptId: "x" }))).toEqual({ tab: "wiki", screen: "wikiPage", concept: "x", source: "wiki" });
    expect(at(nav.openScreen(start, { screenId: "wikiPage", tabId: "core" })).tab).toBe("core");
  });

  it("screens kept out of history leave the current entry alone, so back skips them", () => {
    let n = nav.selectTab(nav.initialNavigation(), "wiki");
    n = nav.openScreen(n, { screenId: "settings" });
    n = nav.openScreen(n, { screenId: "fileImport" });
    expect(n.current.activeScreen).toBe("fileImport");
    expect(n.entries.at(n.cursor)!.activeScreen).toBe("settings");
    n = nav.back(n);
    expect(at(n)).toEqual({ tab: "wiki", screen: "wikiPage", concept: null, source: "wiki" });
    expect(nav.replace(n, { ...n.current, activeScreen: "urlCapture" }).entries).toEqual(n.entries);
  });

  it("an unchanged state records nothing; back and forward restore whole entries", () => {
    let n = nav.selectTab(nav.initialNavigation(), "notes");
    expect(n.entries).toHaveLength(1);
    n = nav.update(n, { noteSourceId: "s1", selectedFolderPath: "notes/a" });
    n = nav.openScreen(n, { screenId: "settings" });
    n = nav.back(n);
    expect(n.current).toMatchObject({ activeScreen: "textEditor", noteSourceId: "s1", selectedFolderPath: "notes/a" });
    n = nav.forward(n);
    expect(n.current.activeScreen).toBe("settings");
    expect(nav.forward(n)).toBe(n);
  });

  it("recording after going back drops the forward entries", () => {
    let n = nav.openScreen(nav.initialNavigation(), { screenId: "settings" });
    n = nav.openScreen(n, { screenId: "watchedFiles" });
    n = nav.back(nav.back(n));
    n = nav.selectTab(n, "dialogue");
    expect(n.entries.map((entry) => entry.activeScreen)).toEqual(["textEditor", "dialogue"]);
    expect(nav.canGoForward(n)).toBe(false);
  });

  it("a redirect replaces the current entry", () => {
    let n = nav.openScreen(nav.initialNavigation(), { screenId: "wikiPage", conceptId: "merged" });
    n = nav.openScreen(n, { screenId: "wikiPage", conceptId: "canonical", replaceHistory: true });
    expect(n.entries.map((entry) => entry.wikiConceptId)).toEqual([null, "canonical"]);
  });

  it("keeps at most 50 entries: after 60 moves back works 49 times", () => {
    let n = nav.initialNavigation();
    for (let i = 0; i < 60; i++) n = nav.openScreen(n, { screenId: "wikiPage", conceptId: `c${i}` });
    expect(n.entries).toHaveLength(nav.HISTORY_LIMIT);
    let presses = 0;
    while (nav.canGoBack(n)) {
      n = nav.back(n);
      presses++;
    }
    expect(presses).toBe(49);
    expect(n.current.wikiConceptId).toBe("c10");
  });
  it("an editor tab shown records an entry; a re-keyed tab keeps its entries; amending moves nothing", () => {
    let n = nav.openScreen(nav.initialNavigation(), { screenId: "wikiPage", conceptId: "c" });
    n = nav.showEditorTab(n, { textEditorSessionKey: "draft:2", noteSourceId: null, selectedFolderPath: "notes/a" });
    expect(n.current).toMatchObject({ activeTab: "notes", activeScreen: "textEditor", textEditorSessionKey: "draft:2" });
    expect(n.entries).toHaveLength(3);
    // Showing the tab that is already shown records nothing.
    expect(nav.showEditorTab(n, { textEditorSessionKey: "draft:2", noteSourceId: null, selectedFolderPath: "notes/a" }).entries).toHaveLength(3);
    n = nav.rekeyEditorTab(n, "draft:2", { textEditorSessionKey: "note:x", noteSourceId: "x" });
    expect(n.current).toMatchObject({ textEditorSessionKey: "note:x", noteSourceId: "x" });
    expect(n.entries.map((entry) => entry.textEditorSessionKey)).toEqual(["draft:1", "draft:1", "note:x"]);
    n = nav.amend(n, { selectedFolderPath: "notes/b" });
    expect(n.entries).toHaveLength(3);
    expect(nav.back(nav.forward(nav.back(n))).current.activeScreen).toBe("wikiPage");
    expect(nav.forward(nav.back(n)).current.selectedFolderPath).toBe("notes/b");
  });
});

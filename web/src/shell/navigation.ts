import { SCREENS, TABS, type ScreenId, type TabId } from "./screens";

export type WikiSourceTab = "wiki" | "core";

// One history entry: everything that navigation restores in one step.
export interface NavigationEntry {
  activeTab: TabId;
  activeScreen: ScreenId;
  wikiConceptId: string | null;
  wikiSourceTab: WikiSourceTab;
  noteSourceId: string | null;
  textEditorSessionKey: string;
  selectedFolderPath: string;
  dialogueSessionId: string | null;
}

export interface Navigation {
  current: NavigationEntry;
  entries: readonly NavigationEntry[];
  cursor: number;
}

export const HISTORY_LIMIT = 50;

export const INITIAL_ENTRY: NavigationEntry = Object.freeze({
  activeTab: "notes",
  activeScreen: "textEditor",
  wikiConceptId: null,
  wikiSourceTab: "wiki",
  noteSourceId: null,
  textEditorSessionKey: "draft:1",
  selectedFolderPath: "notes",
  dialogueSessionId: null,
});

export function initialNavigation(entry: NavigationEntry = INITIAL_ENTRY): Navigation {
  return { current: entry, entries: [entry], cursor: 0 };
}

function sameEntry(a: NavigationEntry, b: NavigationEntry): boolean {
  return (Object.keys(a) as (keyof NavigationEntry)[]).every((key) => a[key] === b[key]);
}

// Moves to a new state and records it: nothing is recorded for the screens
// kept out of history or for a state equal to the current entry; otherwise
// the forward entries are dropped and the oldest go beyond the limit.
export function record(navigation: Navigation, next: NavigationEntry): Navigation {
  const current = navigation.entries[navigation.cursor];
  if (!SCREENS[next.activeScreen].keptInHistory || sameEntry(next, current)) return { ...navigation, current: next };
  const entries = [...navigation.entries.slice(0, navigation.cursor + 1), next];
  const kept = entries.length > HISTORY_LIMIT ? entries.slice(entries.length - HISTORY_LIMIT) : entries;
  return { current: next, entries: kept, cursor: kept.length - 1 };
}

// Overwrites the current entry (a redirect to a canonical page); the screens
// kept out of history never overwrite it.
export function replace(navigation: Navigation, next: NavigationEntry): Navigation {
  if (!SCREENS[next.activeScreen].keptInHistory) return { ...navigation, current: next };
  const entries = navigation.entries.map((entry, index) => (index === navigation.cursor ? next : entry));
  return { current: next, entries, cursor: navigation.cursor };
}

function isWikiTab(tab: TabId | undefined): tab is WikiSourceTab {
  return tab === "wiki" || tab === "core";
}

export function selectTab(navigation: Navigation, tabId: TabId): Navigation {
  const tab = TABS.find((candidate) => candidate.id === tabId)!;
  const current = navigation.current;
  return record(navigation, {
    ...current,
    activeTab: tabId,
    activeScreen: tab.defaultScreen,
    wikiSourceTab: isWikiTab(tabId) ? tabId : current.wikiSourceTab,
  });
}

export interface OpenScreenRequest {
  screenId: ScreenId;
  tabId?: TabId;
  conceptId?: string;
  replaceHistory?: boolean;
}

export function openScreen(navigation: Navigation, request: OpenScreenRequest): Navigation {
  const current = navigation.current;
  const wikiSourceTab: WikiSourceTab = isWikiTab(request.tabId) ? request.tabId : isWikiTab(current.activeTab) ? current.activeTab : "wiki";
  let activeTab = current.activeTab;
  if (request.tabId !== undefined) activeTab = request.tabId;
  else if (request.screenId === "wikiPage") activeTab = wikiSourceTab;
  else if (request.screenId === "textEditor") activeTab = "notes";
  else if (request.screenId === "dialogue") activeTab = "dialogue";
  const next: NavigationEntry = {
    ...current,
    activeTab,
    activeScreen: request.screenId,
    wikiSourceTab,
    wikiConceptId: request.screenId === "wikiPage" && request.conceptId !== undefined ? request.conceptId : current.wikiConceptId,
  };
  return request.replaceHistory === true ? replace(navigation, next) : record(navigation, next);
}

// Any other change of the recorded fields (a chosen note, a dialogue session,
// an editor tab), recorded like a move.
export function update(navigation: Navigation, change: Partial<NavigationEntry>): Navigation {
  return record(navigation, { ...navigation.current, ...change });
}

// Changes fields of the current entry without a move of its own (the folder
// chosen in the notes sidebar, the tabs restored at start, a first save).
export function amend(navigation: Navigation, change: Partial<NavigationEntry>): Navigation {
  const entries = navigation.entries.map((entry, index) => (index === navigation.cursor ? { ...entry, ...change } : entry));
  return { current: { ...navigation.current, ...change }, entries, cursor: navigation.cursor };
}

// What an editor tab puts into an entry.
export type EditorTabEntry = Pick<NavigationEntry, "textEditorSessionKey" | "noteSourceId" | "selectedFolderPath">;

// Activating an editor tab shows the notes tab and the editor with it, and
// is recorded like any other move.
export function showEditorTab(navigation: Navigation, tab: EditorTabEntry): Navigation {
  return update(navigation, { activeTab: "notes", activeScreen: "textEditor", ...tab });
}

// A tab that took a new key (a first save, a deleted note's tab detached)
// stays the same tab in every entry, so back and forward still find it.
export function rekeyEditorTab(navigation: Navigation, from: string, tab: Omit<EditorTabEntry, "selectedFolderPath">): Navigation {
  const follow = (entry: NavigationEntry): NavigationEntry =>
    entry.textEditorSessionKey === from ? { ...entry, textEditorSessionKey: tab.textEditorSessionKey, noteSourceId: tab.noteSourceId } : entry;
  return { current: follow(navigation.current), entries: navigation.entries.map(follow), cursor: navigation.cursor };
}

export function canGoBack(navigation: Navigation): boolean {
  return navigation.cursor > 0;
}

export function canGoForward(navigation: Navigation): boolean {
  return navigation.cursor < navigation.entries.length - 1;
}

export function back(navigation: Navigation): Navigation {
  if (!canGoBack(navigation)) return navigation;
  const cursor = navigation.cursor - 1;
  return { ...navigation, cursor, current: navigation.entries[cursor] };
}

export function forward(navigation: Navigation): Navigation {
  if (!canGoForward(navigation)) return navigation;
  const cursor = navigation.cursor + 1;
  return { ...navigation, cursor, current: navigation.entries[cursor] };
}

// The tab model of the editor: which documents are open, in which order,
// which one is active, and how they are remembered across restarts.
import type { SavedNoteSummary } from "../shell/services";
import type { FrontmatterProblem } from "../notes/frontmatterProblem";
import {
  DEFAULT_EDITOR_TEXT,
  fingerprint,
  fingerprintText,
  isSchema,
  newNote,
  sameNoteText,
  WORKSPACE_SCHEMA_ID,
  type EditorDocument,
  type EffectivePolicy,
  type PolicyState,
  type SaveStatus,
  type SourceType,
} from "./document";

export interface TabState {
  draft: EditorDocument;
  lastSavedFingerprint: string | null;
  lastSavedAt: string | null;
  saveStatus: Exclude<SaveStatus, "saving">;
  // The note behind the tab was deleted; its text waits to be saved as a new note.
  detached?: boolean;
  // The file name a detached tab had, which it keeps as its name.
  detachedName?: string;
  // The file's version after another program changed it under unsaved edits.
  outside?: EditorDocument;
  // Steps each time the tab took the file's text from the disk.
  revision?: number;
  // The file was written over outside with front matter that is not read (or
  // none): the tab keeps its text and saves nothing over the file.
  unreadable?: FrontmatterProblem;
}

export interface TabModel {
  states: Readonly<Record<string, TabState>>;
  order: readonly string[];
  active: string;
  draftCounter: number;
  // Stable ids of the editor instances, so a tab re-keyed after its first save
  // keeps its editor (caret, undo history, an open composition).
  instances: Readonly<Record<string, number>>;
  nextInstance: number;
}

export const SCHEMA_TAB_KEY = WORKSPACE_SCHEMA_ID;
export const noteKey = (sourceId: string) => `note:${sourceId}`;

export function freshTabState(folder = "notes", effective: EffectivePolicy = "Normal"): TabState {
  return { draft: newNote(folder, effective), lastSavedFingerprint: null, lastSavedAt: null, saveStatus: "unsaved" };
}

export function initialTabModel(): TabModel {
  return { states: { "draft:1": freshTabState() }, order: ["draft:1"], active: "draft:1", draftCounter: 1, instances: { "draft:1": 1 }, nextInstance: 2 };
}

function lastSegment(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

export function tabLabel(state: TabState): string {
  const { draft } = state;
  if (isSchema(draft)) return draft.title.trim() !== "" ? draft.title : "SCHEMA.md";
  const path = draft.filePath?.trim() ?? "";
  if (path !== "") return lastSegment(path);
  if (state.detachedName !== undefined) return state.detachedName;
  if (draft.title.trim() !== "") return draft.title.trim();
  const heading = draft.text.split("\n").find((line) => line.startsWith("# "));
  const text = heading?.replace(/^#+/, "").trim() ?? "";
  return text !== "" ? text : "Untitled";
}

// The folder each tab shows beside its name: only where another tab in
// another folder has the same name, as code editors tell such files apart.
export function tabFolders(model: TabModel): Record<string, string> {
  const byLabel = new Map<string, string[]>();
  for (const key of model.order) {
    const state = model.states[key];
    if (state === undefined) continue;
    const label = tabLabel(state);
    byLabel.set(label, [...(byLabel.get(label) ?? []), key]);
  }
  const folderOf = (key: string) => {
    const draft = model.states[key]!.draft;
    const path = draft.filePath?.trim() ?? "";
    return path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : (draft.folderPath ?? "");
  };
  const folders: Record<string, string> = {};
  for (const keys of byLabel.values()) {
    // Same names in the same folder (new notes not saved yet) gain nothing from it.
    if (new Set(keys.map(folderOf)).size < 2) continue;
    for (const key of keys) {
      const folder = folderOf(key);
      if (folder !== "") folders[key] = folder;
    }
  }
  return folders;
}

export function isUntouchedNewTab(state: TabState): boolean {
  const { draft } = state;
  return (
    draft.sourceId === undefined &&
    !isSchema(draft) &&
    (draft.title.trim() === "" || draft.title.trim() === "Untitled") &&
    draft.text.trim() === "# Untitled" &&
    state.saveStatus === "unsaved"
  );
}

// Closing a tab, once its running save has settled: a question only when the
// disk lacks what the tab holds, and the note that save created meanwhile
// (the tab had none before), which "Discard" removes again.
export function closeQuestion(before: TabState, after: TabState): { ask: boolean; createdMeanwhile: string | null } {
  const ask = after.saveStatus === "unsaved" && !isUntouchedNewTab(after);
  const created = before.draft.sourceId === undefined ? after.draft.sourceId : undefined;
  return { ask, createdMeanwhile: ask && created !== undefined ? created : null };
}

export function isReplaceable(state: TabState): boolean {
  return state.saveStatus === "saved" || isUntouchedNewTab(state);
}

function withInstance(model: TabModel, key: string, inherit?: string): TabModel {
  if (model.instances[key] !== undefined && inherit === undefined) return model;
  const id = inherit !== undefined ? (model.instances[inherit] ?? model.nextInstance) : model.nextInstance;
  return { ...model, instances: { ...model.instances, [key]: id }, nextInstance: model.nextInstance + 1 };
}

function dropKey<T>(record: Readonly<Record<string, T>>, key: string): Record<string, T> {
  const { [key]: _dropped, ...rest } = record;
  return rest;
}

// Places a state under a key and makes it active: it replaces the active tab
// when that one may be replaced and no new tab was asked for.
export function placeTab(model: TabModel, key: string, state: TabState, newTab: boolean): TabModel {
  let states = { ...model.states, [key]: state };
  const order = [...model.order];
  let instances = model.instances;
  const activeState = model.states[model.active];
  if (!newTab && key !== model.active && activeState !== undefined && isReplaceable(activeState)) {
    const at = order.indexOf(model.active);
    states = dropKey(states, model.active);
    instances = dropKey(instances, model.active);
    if (order.includes(key)) order.splice(at, 1);
    else order[at] = key;
  } else if (!order.includes(key)) {
    order.push(key);
  }
  return withInstance({ ...model, states, order, active: key, instances }, key);
}

export function createNoteTab(model: TabModel, folder = "notes", effective: EffectivePolicy = "Normal"): TabModel {
  const counter = model.draftCounter + 1;
  const key = `draft:${counter}`;
  return withInstance(
    { ...model, states: { ...model.states, [key]: freshTabState(folder, effective) }, order: [...model.order, key], active: key, draftCounter: counter },
    key,
  );
}

// Removes a tab; the neighbour before it becomes active, and when none is left
// a fresh new note takes its place.
export function closeTab(model: TabModel, key: string, folder = "notes"): TabModel {
  const at = model.order.indexOf(key);
  if (at < 0) return model;
  const order = model.order.filter((k) => k !== key);
  let next: TabModel = { ...model, order, states: dropKey(model.states, key), instances: dropKey(model.instances, key) };
  if (order.length === 0) return createNoteTab({ ...next, active: "" }, folder);
  if (model.active === key) next = { ...next, active: order[Math.max(0, at - 1)] };
  return next;
}

export function moveTab(model: TabModel, dragged: string, target: string, side: "before" | "after"): TabModel {
  if (dragged === target || !model.order.includes(dragged) || !model.order.includes(target)) return model;
  const order = model.order.filter((k) => k !== dragged);
  const at = order.indexOf(target) + (side === "after" ? 1 : 0);
  order.splice(at, 0, dragged);
  return { ...model, order };
}

export function adjacentKey(model: TabModel, step: 1 | -1): string {
  const at = model.order.indexOf(model.active);
  const count = model.order.length;
  return model.order[(at + step + count) % count];
}

// Mod-1 … Mod-8 pick that position; Mod-9 the ninth or the last.
export function keyByIndex(model: TabModel, index: number): string | undefined {
  if (index === 9) return model.order[Math.min(8, model.order.length - 1)];
  return model.order[index - 1];
}

// A report of the editor about its document. The file's place is the tab's
// own: the tab follows the file when it is moved (by another program, say),
// while the editor keeps the place its document was loaded from.
export function applyDraftChange(model: TabModel, key: string, draft: EditorDocument): TabModel {
  const state = model.states[key];
  if (state === undefined) return model;
  const merged = { ...draft, filePath: state.draft.filePath };
  const saveStatus = fingerprint(merged) === state.lastSavedFingerprint ? "saved" : "unsaved";
  return { ...model, states: { ...model.states, [key]: { ...state, draft: merged, saveStatus } } };
}

export interface NoteSummary {
  sourceId: string;
  sourceType?: string;
  title?: string;
  filePath?: string;
  folderPath?: string;
  pipelinePolicy?: string;
  pipelinePolicyState?: string | null;
  updatedAt?: string;
  body?: string;
}

function effectiveOf(value: string | undefined): EffectivePolicy {
  return value === "MemoOnly" ? "MemoOnly" : "Normal";
}

function stateOf(value: string | null | undefined, fallback: string | undefined): PolicyState {
  const text = value ?? fallback;
  return text === "Normal" || text === "MemoOnly" ? text : "Inherit";
}

function sourceTypeOf(value: string | undefined): SourceType {
  return value === "ImportedFile" || value === "WebSnapshot" || value === "WorkspaceSchema" ? value : "JournalEntry";
}

export function folderOf(filePath: string | undefined): string {
  const path = filePath ?? "";
  const slash = path.lastIndexOf("/");
  return slash > 0 ? path.slice(0, slash) : "notes";
}

// An imported file's body may still begin with the frontmatter of a note
// written by this program; the editor shows the text after it.
export function stripNoteFrontmatter(body: string): string {
  const text = body.replace(/\r\n/g, "\n");
  if (!text.startsWith("---\n")) return body;
  const end = text.indexOf("\n---", 3);
  if (end < 0) return body;
  const after = text.indexOf("\n", end + 1);
  const closing = text.slice(end + 1, after < 0 ? undefined : after);
  if (closing !== "---") return body;
  const block = text.slice(4, end);
  if (!/^type:\s*["']?(journal_entry|imported_file|web_snapshot)["']?\s*$/im.test(block)) return body;
  return after < 0 ? "" : text.slice(after + 1);
}

export function loadedNoteState(note: NoteSummary): TabState {
  const sourceType = sourceTypeOf(note.sourceType);
  const body = note.body ?? "";
  const draft: EditorDocument = {
    filePath: note.filePath,
    folderPath: folderOf(note.filePath),
    effectivePipelinePolicy: effectiveOf(note.pipelinePolicy),
    pipelinePolicy: stateOf(note.pipelinePolicyState, note.pipelinePolicy),
    sourceId: note.sourceId,
    sourceType,
    title: note.title ?? "",
    text: sourceType === "ImportedFile" ? stripNoteFrontmatter(body) : body,
  };
  return { draft, lastSavedFingerprint: fingerprint(draft), lastSavedAt: note.updatedAt ?? null, saveStatus: "saved" };
}

export function schemaState(schema: { body?: string; title?: string }): TabState {
  const draft: EditorDocument = {
    sourceId: WORKSPACE_SCHEMA_ID,
    sourceType: "WorkspaceSchema",
    pipelinePolicy: "MemoOnly",
    effectivePipelinePolicy: "MemoOnly",
    text: schema.body ?? "",
    title: schema.title ?? "",
  };
  return { draft, lastSavedFingerprint: fingerprint(draft), lastSavedAt: null, saveStatus: "saved" };
}

// After a save of a note: the tab moves to "note:<id>", keeping its place and
// its editor instance; text typed during the save stays.
export function applyNotePersist(model: TabModel, oldKey: string, saved: EditorDocument, summary: NoteSummary | null, now: string): TabModel {
  const sourceId = saved.sourceId ?? "";
  const newKey = noteKey(sourceId);
  const previous = model.states[oldKey];
  // Without the note's place in the summary, the tab's own counts: the editor
  // still holds the place its document was loaded from.
  const filePath = previous?.draft.filePath ?? saved.filePath;
  const document: EditorDocument =
    summary === null
      ? { ...saved, filePath, sourceType: saved.sourceType ?? "JournalEntry" }
      : {
          ...saved,
          effectivePipelinePolicy: effectiveOf(summary.pipelinePolicy ?? saved.effectivePipelinePolicy),
          filePath: summary.filePath ?? filePath,
          folderPath: summary.folderPath ?? folderOf(summary.filePath),
          pipelinePolicy: stateOf(summary.pipelinePolicyState, summary.pipelinePolicy ?? saved.pipelinePolicy),
          sourceType: sourceTypeOf(summary.sourceType ?? saved.sourceType),
          title: summary.title ?? saved.title,
        };
  const savedPrint = fingerprint(document);
  // What was typed or chosen while the save ran stays, and keeps the tab unsaved.
  const current = previous?.draft;
  const changedMeanwhile = current !== undefined && fingerprint({ ...current, sourceId }) !== fingerprint({ ...saved, sourceId });
  const draft = changedMeanwhile
    ? { ...document, text: current.text, pipelinePolicy: current.pipelinePolicy, effectivePipelinePolicy: current.effectivePipelinePolicy }
    : document;
  const state: TabState = {
    draft,
    lastSavedFingerprint: savedPrint,
    lastSavedAt: now,
    saveStatus: fingerprint(draft) === savedPrint ? "saved" : "unsaved",
    ...(previous?.revision !== undefined ? { revision: previous.revision } : {}),
  };
  const order: string[] = [];
  for (const key of model.order) {
    const mapped = key === oldKey ? newKey : key;
    if (!order.includes(mapped)) order.push(mapped);
  }
  let states = dropKey(model.states, oldKey);
  states = { ...states, [newKey]: state };
  const instance = model.instances[oldKey] ?? model.instances[newKey];
  let instances = dropKey(model.instances, oldKey);
  if (instance !== undefined) instances = { ...instances, [newKey]: instance };
  const next = { ...model, states, order, instances, active: model.active === oldKey ? newKey : model.active };
  return instance === undefined ? withInstance(next, newKey) : next;
}

export function applySchemaPersist(model: TabModel, key: string, saved: EditorDocument, now: string): TabModel {
  const state = model.states[key];
  if (state === undefined) return model;
  return { ...model, states: { ...model.states, [key]: { draft: saved, lastSavedFingerprint: fingerprint(saved), lastSavedAt: now, saveStatus: "saved" } } };
}

// Notes deleted by this program close their saved tabs; a tab with unsaved
// text, or any tab of a note another program deleted (`keepSaved`), stays
// with its text, detached from the note, so no save recreates the file.
export function detachDeletedNotes(model: TabModel, sourceIds: readonly string[], keepSaved = false): TabModel {
  let next = model;
  for (const id of sourceIds) {
    const key = noteKey(id);
    const state = next.states[key];
    if (state === undefined) continue;
    if (state.saveStatus === "saved" && !keepSaved) {
      next = closeTab(next, key, state.draft.folderPath ?? "notes");
      continue;
    }
    const counter = next.draftCounter + 1;
    const draftKey = `draft:${counter}`;
    const { sourceId: _id, sourceType: _type, filePath: _path, ...rest } = state.draft;
    const detached: TabState = {
      draft: rest,
      lastSavedFingerprint: null,
      lastSavedAt: null,
      saveStatus: "unsaved",
      detached: true,
      detachedName: tabLabel(state),
    };
    const states = { ...dropKey(next.states, key), [draftKey]: detached };
    const instances = { ...dropKey(next.instances, key), [draftKey]: next.instances[key] ?? next.nextInstance };
    next = {
      ...next,
      states,
      instances,
      nextInstance: next.nextInstance + 1,
      draftCounter: counter,
      order: next.order.map((k) => (k === key ? draftKey : k)),
      active: next.active === key ? draftKey : next.active,
    };
  }
  return next;
}

// The open note's file can no longer be read as a note: the tab stays with
// its text and says why, and nothing is saved over the file.
export function markUnreadable(model: TabModel, sourceId: string, problem: FrontmatterProblem): TabModel {
  const key = noteKey(sourceId);
  const state = model.states[key];
  if (state === undefined) return model;
  return { ...model, states: { ...model.states, [key]: { ...state, unreadable: problem } } };
}

// What the disk holds for an open note after another program changed it. The
// same text only moves the tab along (a rename, a policy). A tab without
// unsaved edits takes the file's version; one with unsaved edits keeps them
// and holds the file's version beside them until the user picks one.
export function applyOutsideVersion(model: TabModel, note: NoteSummary): TabModel {
  const key = noteKey(note.sourceId);
  const state = model.states[key];
  if (state === undefined) return model;
  const disk = loadedNoteState(note);
  const known = fingerprintText(state.lastSavedFingerprint);
  if (known !== null && sameNoteText(known, disk.draft.text)) {
    // Unsaved choices (a policy being saved, say) stay; only the file's place follows.
    const moved = state.saveStatus === "saved" ? applyNoteMutation(model, note).states[key] : state;
    const filePath = note.filePath ?? moved.draft.filePath;
    if (moved === state && filePath === state.draft.filePath && state.outside === undefined && state.unreadable === undefined) return model;
    const draft = { ...moved.draft, filePath, folderPath: folderOf(filePath) };
    // A file back at what the tab last saved leaves nothing to choose.
    const { outside: _dropped, unreadable: _read, ...rest } = moved;
    return { ...model, states: { ...model.states, [key]: { ...rest, draft } } };
  }
  const revision = (state.revision ?? 0) + 1;
  if ((state.saveStatus === "saved" && state.outside === undefined) || sameNoteText(state.draft.text, disk.draft.text)) {
    return { ...model, states: { ...model.states, [key]: { ...disk, revision } } };
  }
  const { unreadable: _read, ...kept } = state;
  return { ...model, states: { ...model.states, [key]: { ...kept, outside: { ...disk.draft } } } };
}

// The user's pick between the tab's text and the file's version.
export function resolveOutsideVersion(model: TabModel, key: string, keep: "mine" | "file"): TabModel {
  const state = model.states[key];
  const outside = state?.outside;
  if (state === undefined || outside === undefined) return model;
  const filePrint = fingerprint(outside);
  const next: TabState =
    keep === "file"
      ? { ...state, draft: outside, lastSavedFingerprint: filePrint, saveStatus: "saved", outside: undefined, revision: (state.revision ?? 0) + 1 }
      : { ...state, lastSavedFingerprint: filePrint, saveStatus: fingerprint(state.draft) === filePrint ? "saved" : "unsaved", outside: undefined };
  return { ...model, states: { ...model.states, [key]: next } };
}

export function applyNoteMutation(model: TabModel, summary: NoteSummary): TabModel {
  const key = noteKey(summary.sourceId);
  const state = model.states[key];
  if (state === undefined) return model;
  const draft: EditorDocument = {
    ...state.draft,
    effectivePipelinePolicy: effectiveOf(summary.pipelinePolicy),
    filePath: summary.filePath,
    folderPath: summary.folderPath ?? folderOf(summary.filePath),
    pipelinePolicy: stateOf(summary.pipelinePolicyState, summary.pipelinePolicy),
    sourceType: sourceTypeOf(summary.sourceType),
    title: summary.title ?? state.draft.title,
  };
  const saved = state.saveStatus === "saved";
  return { ...model, states: { ...model.states, [key]: { ...state, draft, lastSavedFingerprint: saved ? fingerprint(draft) : state.lastSavedFingerprint } } };
}

// --- Remembering the open tabs ------------------------------------------------

export type StoredTab = { kind: "note"; sourceId: string } | { kind: "workspaceSchema" };
export interface StoredTabs {
  activeSessionKey: string | null;
  tabs: StoredTab[];
  version: 1;
}

export function storedTabs(model: TabModel): StoredTabs {
  const tabs: StoredTab[] = [];
  for (const key of model.order) {
    if (key === SCHEMA_TAB_KEY) tabs.push({ kind: "workspaceSchema" });
    else if (key.startsWith("note:")) tabs.push({ kind: "note", sourceId: key.slice(5) });
  }
  const active = model.active.startsWith("note:") || model.active === SCHEMA_TAB_KEY ? model.active : null;
  return { activeSessionKey: active, tabs, version: 1 };
}

export function readStoredTabs(value: unknown): StoredTabs | null {
  if (value === null || typeof value !== "object") return null;
  const record = value as Record<string, unknown>;
  if (record.version !== 1 || !Array.isArray(record.tabs)) return null;
  const tabs: StoredTab[] = [];
  for (const item of record.tabs as unknown[]) {
    const tab = item as Record<string, unknown> | null;
    if (tab?.kind === "note" && typeof tab.sourceId === "string" && tab.sourceId !== "") tabs.push({ kind: "note", sourceId: tab.sourceId });
    else if (tab?.kind === "workspaceSchema") tabs.push({ kind: "workspaceSchema" });
  }
  const active = typeof record.activeSessionKey === "string" ? record.activeSessionKey : null;
  return { activeSessionKey: active, tabs, version: 1 };
}

// The remembered tabs take the place of the starting ones; a tab typed into
// while they loaded stays behind them, so no text is lost to the restore.
export function restoredModel(model: TabModel, loaded: { key: string; state: TabState }[], activeKey: string | null): TabModel {
  if (loaded.length === 0) return model;
  let next: TabModel = { ...model, states: {}, order: [], instances: {} };
  for (const { key, state } of loaded) {
    if (next.order.includes(key)) continue;
    next = withInstance({ ...next, states: { ...next.states, [key]: state }, order: [...next.order, key] }, key);
  }
  const kept = model.order.filter(
    (key) =>
      !next.order.includes(key) && model.states[key] !== undefined && model.states[key].saveStatus === "unsaved" && !isUntouchedNewTab(model.states[key]),
  );
  for (const key of kept) {
    next = {
      ...next,
      states: { ...next.states, [key]: model.states[key] },
      order: [...next.order, key],
      instances: { ...next.instances, [key]: model.instances[key] },
    };
  }
  if (kept.includes(model.active)) return { ...next, active: model.active };
  const active = activeKey !== null && next.order.includes(activeKey) ? activeKey : next.order[0];
  return { ...next, active };
}

export const tabsStorageKey = (prefix: string, dataDirectory: string) => prefix + encodeURIComponent(dataDirectory);

// --- Unsaved text kept for the page loaded again --------------------------------

// The text of each tab with unsaved edits, by its key, written on every change:
// a page whose process ends before the autosave pause gets it back.
export interface StoredDraft {
  key: string;
  draft: EditorDocument;
  detachedName?: string;
}

export function storedDrafts(model: TabModel): StoredDraft[] {
  return model.order.flatMap((key) => {
    const state = model.states[key];
    if (state === undefined || state.saveStatus !== "unsaved" || isUntouchedNewTab(state) || isSchema(state.draft)) return [];
    return [{ key, draft: state.draft, ...(state.detachedName === undefined ? {} : { detachedName: state.detachedName }) }];
  });
}

const POLICIES: readonly string[] = ["Inherit", "Normal", "MemoOnly"];
const SOURCE_TYPES: readonly string[] = ["JournalEntry", "ImportedFile", "WebSnapshot"];

function readDraft(value: unknown): EditorDocument | null {
  const d = value as Record<string, unknown> | null;
  if (d === null || typeof d !== "object" || typeof d.text !== "string" || typeof d.title !== "string") return null;
  if (!POLICIES.includes(d.pipelinePolicy as string) || (d.effectivePipelinePolicy !== "Normal" && d.effectivePipelinePolicy !== "MemoOnly")) return null;
  const optional = (name: string) => (typeof d[name] === "string" && d[name] !== "" ? { [name]: d[name] as string } : {});
  return {
    text: d.text,
    title: d.title,
    pipelinePolicy: d.pipelinePolicy as PolicyState,
    effectivePipelinePolicy: d.effectivePipelinePolicy as EffectivePolicy,
    ...optional("folderPath"),
    ...optional("sourceId"),
    ...optional("filePath"),
    ...(SOURCE_TYPES.includes(d.sourceType as string) ? { sourceType: d.sourceType as SourceType } : {}),
  };
}

export function readStoredDrafts(value: unknown): StoredDraft[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((item: unknown) => {
    const record = item as Record<string, unknown> | null;
    const draft = readDraft(record?.draft);
    if (record === null || typeof record.key !== "string" || draft === null) return [];
    return [{ key: record.key, draft, ...(typeof record.detachedName === "string" ? { detachedName: record.detachedName } : {}) }];
  });
}

// The kept texts go back into their tabs: a note's tab loaded again takes its
// unsaved text over the file's; a new note's, or one whose note is gone,
// comes back as a tab of its own, unsaved.
export function withStoredDrafts(model: TabModel, drafts: readonly StoredDraft[]): TabModel {
  let next = model;
  for (const { key, draft, detachedName } of drafts) {
    const loaded = key.startsWith("note:") ? next.states[key] : undefined;
    if (loaded !== undefined) {
      next = applyDraftChange(next, key, { ...loaded.draft, text: draft.text });
      continue;
    }
    const counter = next.draftCounter + 1;
    const draftKey = `draft:${counter}`;
    const gone = draft.sourceId !== undefined;
    const { sourceId: _id, sourceType: _type, filePath: _path, ...rest } = draft;
    const detached = gone || detachedName !== undefined;
    const state: TabState = {
      draft: gone ? rest : draft,
      lastSavedFingerprint: null,
      lastSavedAt: null,
      saveStatus: "unsaved",
      ...(detached ? { detached: true, detachedName: detachedName ?? lastSegment(draft.filePath ?? "") } : {}),
    };
    next = withInstance({ ...next, states: { ...next.states, [draftKey]: state }, order: [...next.order, draftKey], draftCounter: counter }, draftKey);
    // An untouched new note shown in the meantime gives its place to the text.
    const shown = next.states[next.active];
    if (shown !== undefined && isUntouchedNewTab(shown)) {
      next = {
        ...next,
        states: dropKey(next.states, next.active),
        instances: dropKey(next.instances, next.active),
        order: next.order.filter((k) => k !== next.active),
        active: draftKey,
      };
    }
  }
  return next;
}

// --- Internal links ----------------------------------------------------------

function linkForm(text: string): string {
  return text.normalize("NFC").replace(/^\.?\/*/, "");
}

export function internalLinkCandidates(prefix: string, paths: readonly string[]): string[] {
  const wanted = linkForm(prefix).toLowerCase();
  return paths
    .filter((path) => {
      const form = linkForm(path).toLowerCase();
      return form.startsWith(wanted) || (form.startsWith("notes/") && form.slice(6).startsWith(wanted));
    })
    .sort((a, b) => a.localeCompare(b, undefined, { numeric: true, sensitivity: "accent" }));
}

// The note an internal link names: an exact path (with ".md" and under
// "notes/" tried too), else the first note of that file name.
export function resolveInternalLink<T extends { filePath?: string }>(target: string, notes: readonly T[]): T | undefined {
  const form = linkForm(target.trim());
  if (form === "") return undefined;
  const lower = (text: string) => text.normalize("NFC").toLowerCase();
  const candidates = [form];
  if (!form.toLowerCase().endsWith(".md")) candidates.push(`${form}.md`);
  if (!form.startsWith("notes/")) candidates.push(...candidates.map((c) => `notes/${c}`));
  for (const candidate of candidates) {
    const found = notes.find((note) => lower(note.filePath ?? "") === lower(candidate));
    if (found !== undefined) return found;
  }
  const name = lower(form);
  return notes.find((note) => {
    const file = lower(lastSegment(note.filePath ?? ""));
    return file === name || (file.endsWith(".md") && file.slice(0, -3) === name);
  });
}

export { DEFAULT_EDITOR_TEXT };

// What the active tab means for the shell's navigation: its key, its note
// (none for the schema or a new note) and its folder.
export interface ActiveTabFacts {
  textEditorSessionKey: string;
  noteSourceId: string | null;
  selectedFolderPath: string;
}

export function activeTabFacts(model: TabModel): ActiveTabFacts {
  const key = model.active;
  return {
    textEditorSessionKey: key,
    noteSourceId: key.startsWith("note:") ? key.slice(5) : null,
    selectedFolderPath: model.states[key]?.draft.folderPath ?? "notes",
  };
}

// How the active tab changed between two models: not at all, another tab
// became active, or the same tab took a new key (its first save turned
// "draft:N" into "note:<id>", or its deleted note detached it) and keeps its
// editor instance.
export function activeTabChange(previous: TabModel, next: TabModel): "none" | "activated" | "rekeyed" {
  if (previous.active === next.active) return "none";
  const instance = previous.instances[previous.active];
  const rekeyed = instance !== undefined && !next.order.includes(previous.active) && next.instances[next.active] === instance;
  return rekeyed ? "rekeyed" : "activated";
}

// The summary of a just-saved note that the notes sidebar puts into its list:
// the note read back after the save, else what the shell knew of this note
// (`known`) with the saved document's folder and policies, else none.
export function savedNoteOf(saved: EditorDocument, readBack: NoteSummary | null, known: SavedNoteSummary | null, now: string): SavedNoteSummary | null {
  const sourceId = saved.sourceId ?? null;
  if (readBack !== null) {
    const filePath = readBack.filePath ?? saved.filePath ?? "";
    return {
      sourceId,
      filePath,
      title: readBack.title ?? saved.title ?? "",
      folderPath: readBack.folderPath ?? folderOf(filePath),
      sourceType: readBack.sourceType ?? saved.sourceType ?? "JournalEntry",
      pipelinePolicy: readBack.pipelinePolicyState ?? readBack.pipelinePolicy ?? saved.pipelinePolicy,
      effectivePipelinePolicy: readBack.pipelinePolicy ?? saved.effectivePipelinePolicy,
      updatedAt: readBack.updatedAt ?? now,
    };
  }
  if (known === null) return null;
  return {
    ...known,
    sourceId,
    folderPath: saved.folderPath ?? known.folderPath,
    pipelinePolicy: saved.pipelinePolicy,
    effectivePipelinePolicy: saved.effectivePipelinePolicy,
    updatedAt: now,
  };
}

// Which ends of the tab strip hide tabs (more than a pixel of them).
export function hiddenEnds(scrollLeft: number, scrollWidth: number, clientWidth: number): { before: boolean; after: boolean } {
  return { before: scrollLeft > 1, after: scrollWidth - clientWidth - scrollLeft > 1 };
}

// A scroll button moves the strip by 55 % of its width, at least 160 pixels.
export function scrollStep(clientWidth: number): number {
  return Math.max(160, Math.round(clientWidth * 0.55));
}

import { asRecord, bool, field, nonEmptyText, text } from "../ipc/read";

// The per-user workspace registry as the panel shows it, and the rules of its
// action menu.

export interface WorkspaceEntry {
  rootPath: string;
  name: string;
  lastOpenedAt: string | null;
  isActive: boolean;
  status: "available" | "missing";
}

export interface RegistrySnapshot {
  activeRoot: string | null;
  workspaces: WorkspaceEntry[];
}

export interface SwitchResult {
  activeRoot: string | null;
  error: string | null;
  restartRequired: boolean;
  restartStarted: boolean;
}

export function lastPathComponent(path: string): string {
  const parts = path.replace(/[/\\]+$/, "").split(/[/\\]/);
  return parts[parts.length - 1] ?? path;
}

export function readRegistrySnapshot(reply: unknown, command: string): RegistrySnapshot {
  const record = asRecord(reply);
  const invalid = () => new Error(`${command} returned an invalid workspace registry`);
  if (record === undefined) throw invalid();
  const activeRoot = nonEmptyText(field(record, "activeWorkspaceRoot")) ?? null;
  const list = field(record, "workspaces") ?? field(record, "knownWorkspaces");
  if (!Array.isArray(list)) throw invalid();
  const workspaces = list.flatMap((value: unknown): WorkspaceEntry[] => {
    const entry = asRecord(value);
    const rootPath = entry === undefined ? undefined : nonEmptyText(field(entry, "rootPath"));
    if (entry === undefined || rootPath === undefined) return [];
    const name = nonEmptyText(field(entry, "name")) ?? nonEmptyText(field(entry, "displayName")) ?? lastPathComponent(rootPath);
    const state = field(entry, "status") ?? field(entry, "state");
    const missing = field(entry, "missing") === true || field(entry, "exists") === false || state === "missing";
    return [
      {
        rootPath,
        name,
        lastOpenedAt: text(field(entry, "lastOpenedAt")) ?? null,
        isActive: bool(field(entry, "isActive")) ?? bool(field(entry, "active")) ?? (activeRoot !== null && rootPath === activeRoot),
        status: missing ? "missing" : "available",
      },
    ];
  });
  return { activeRoot, workspaces };
}

export function readSwitchResult(reply: unknown): SwitchResult {
  const record = asRecord(reply);
  if (record === undefined) throw new Error("switch_workspace returned an invalid switch result");
  const error = nonEmptyText(field(record, "error")) ?? null;
  return {
    activeRoot: nonEmptyText(field(record, "activeWorkspaceRoot")) ?? null,
    error,
    restartRequired: bool(field(record, "restartRequired")) ?? true,
    restartStarted: bool(field(record, "restartStarted")) ?? false,
  };
}

// The entry the panel treats as active: the snapshot's active root, else the
// data root it was given, and only when neither is known the entry marked so.
export function activeEntry(snapshot: RegistrySnapshot, inputRoot: string): WorkspaceEntry | undefined {
  const root = snapshot.activeRoot ?? (inputRoot.trim() === "" ? null : inputRoot);
  if (root !== null) return snapshot.workspaces.find((entry) => entry.rootPath === root);
  return snapshot.workspaces.find((entry) => entry.isActive);
}

export interface MenuItemRules {
  switch: boolean;
  remove: boolean;
  delete: boolean;
}

// Which menu items are enabled; every item is disabled while an action runs.
export function menuItemRules(entry: WorkspaceEntry, active: boolean, busy: boolean): MenuItemRules {
  const missing = entry.status === "missing";
  return { switch: !busy && !active && !missing, remove: !busy && !active, delete: !busy && !active && !missing };
}

export const MENU = { width: 220, height: 150, gap: 6, margin: 12 } as const;

export function menuPosition(
  trigger: { top: number; right: number; bottom: number },
  window: { width: number; height: number },
): { left: number; top: number } {
  const left = Math.max(MENU.margin, Math.min(trigger.right - MENU.width, window.width - MENU.width - MENU.margin));
  const below = trigger.bottom + MENU.gap;
  const top = below + MENU.height <= window.height - MENU.margin ? below : Math.max(MENU.margin, trigger.top - MENU.height - MENU.gap);
  return { left, top };
}

// When a workspace was last opened, in the user's date and time format. The
// registry keeps nanoseconds, which not every date parser reads: the fraction
// is cut to milliseconds first. A text that is no time is shown as written.
export function lastOpenedText(value: string, locale: string): string {
  const time = Date.parse(value.replace(/(\.\d{3})\d+/, "$1"));
  if (Number.isNaN(time)) return value;
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(new Date(time));
}

import { describe, expect, it } from "vitest";
import { activeEntry, lastOpenedText, menuItemRules, menuPosition, readRegistrySnapshot, readSwitchResult } from "./workspaces";

const snapshot = readRegistrySnapshot(
  {
    active_workspace_root: "/home/you/Documents/quorvellin",
    known_workspaces: [
      { root_path: "/home/you/Documents/quorvellin", last_opened_at: "2026-12-01T09:00:00Z" },
      { rootPath: "/home/you/research/", display_name: "Research" },
      { rootPath: "/media/usb/old", exists: false },
      { name: "no root" },
    ],
  },
  "list_workspaces",
);

describe("workspace registry", () => {
  it("reads snake-case entries, names from the last component, drops entries without a root", () => {
    expect(snapshot.workspaces.map((entry) => [entry.name, entry.isActive, entry.status])).toEqual([
      ["quorvellin", true, "available"],
      ["Research", false, "available"],
      ["old", false, "missing"],
    ]);
    expect(() => readRegistrySnapshot({ activeWorkspaceRoot: "/a" }, "open_workspace")).toThrow("open_workspace returned an invalid workspace registry");
  });

  it("the active workspace cannot be switched to, removed or deleted; a missing one can only be removed", () => {
    const [active, other, missing] = snapshot.workspaces;
    expect(menuItemRules(active, true, false)).toEqual({ switch: false, remove: false, delete: false });
    expect(menuItemRules(other, false, false)).toEqual({ switch: true, remove: true, delete: true });
    expect(menuItemRules(missing, false, false)).toEqual({ switch: false, remove: true, delete: false });
    expect(menuItemRules(other, false, true)).toEqual({ switch: false, remove: false, delete: false });
    expect(activeEntry({ ...snapshot, activeRoot: null }, "/home/you/research/")?.name).toBe("Research");
  });

  it.each([
    [
      { top: 100, right: 500, bottom: 120 },
      { width: 1000, height: 800 },
      { left: 280, top: 126 },
    ],
    // Near the bottom the menu opens above its trigger.
    [
      { top: 700, right: 500, bottom: 720 },
      { width: 1000, height: 800 },
      { left: 280, top: 544 },
    ],
    // Near the right edge it stays 12 pixels inside; near the left at 12.
    [
      { top: 100, right: 1000, bottom: 120 },
      { width: 1000, height: 800 },
      { left: 768, top: 126 },
    ],
    [
      { top: 100, right: 100, bottom: 120 },
      { width: 1000, height: 800 },
      { left: 12, top: 126 },
    ],
    [
      { top: 40, right: 100, bottom: 60 },
      { width: 300, height: 200 },
      { left: 12, top: 12 },
    ],
  ])("trigger %j in %j opens at %j", (trigger, window, position) => {
    expect(menuPosition(trigger, window)).toEqual(position);
  });

  it("reads a switch result's defaults and refuses a non-object", () => {
    expect(readSwitchResult({ activeWorkspaceRoot: "/a", error: "  " })).toEqual({
      activeRoot: "/a",
      error: null,
      restartRequired: true,
      restartStarted: false,
    });
    expect(() => readSwitchResult("ok")).toThrow("switch_workspace returned an invalid switch result");
  });
});

describe("lastOpenedText", () => {
  it("reads the registry's nanosecond times and writes them in the locale's format", () => {
    const shown = lastOpenedText("2026-12-16T21:30:49.983930648+00:00", "en");
    expect(shown).not.toContain("T21");
    expect(shown).toContain("2026");
    expect(lastOpenedText("2026-12-16T21:30:49.983930648+00:00", "ja")).toContain("2026/12/");
  });

  it("shows a text that is no time as written", () => {
    expect(lastOpenedText("yesterday", "en")).toBe("yesterday");
  });
});

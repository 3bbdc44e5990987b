import { useEffect, useRef } from "react";
import type { Translate } from "../i18n/I18nProvider";
import { listen } from "../ipc/events";
import { isInShell } from "../ipc/shell";
import { writeStored } from "../ipc/storage";
import { firstScreenShown } from "../shell/firstScreen";
import type { ToastTone } from "../shell/services";
import { importWorkspaceRootCandidates, workspaceRootImportCandidates } from "./gateway";
import { runWorkspaceRootImportPrompt } from "./workspaceRootImport";

// Present means answered, whatever the value; unreadable storage asks again.
function hasRecord(key: string): boolean {
  try {
    return globalThis.localStorage.getItem(key) !== null;
  } catch {
    return false;
  }
}

interface PromptOptions {
  setupCompleted: boolean;
  // The shared in-page question; resolves true on OK.
  ask: (message: string) => Promise<boolean>;
  dataDirectory: string;
  t: Translate;
  pushToast: (title: string, message: string, tone?: ToastTone) => void;
  onImported: () => void;
}

// The import takes every file it can; each one it refuses is said on its own.
async function importReportingRefusals(say: () => Pick<PromptOptions, "t" | "pushToast">): Promise<unknown> {
  const stop = await listen<{ path?: unknown } | null>("workspace_root_import_refused", ({ payload }) => {
    const path = typeof payload?.path === "string" ? payload.path : "";
    say().pushToast(say().t("toast.workspaceRootImportRefused.title"), say().t("toast.workspaceRootImportRefused.message", { path }), "error");
  });
  try {
    return await importWorkspaceRootCandidates();
  } finally {
    stop();
  }
}

// Offers, once per workspace root, to bring stray Markdown files of the
// workspace folder into notes/: after setup, and again whenever the data
// directory changes. A run overtaken by another data directory does nothing.
export function useWorkspaceRootImportPrompt({ setupCompleted, ask, dataDirectory, t, pushToast, onImported }: PromptOptions): void {
  const latest = useRef({ t, pushToast, onImported, ask });
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  latest.current = { t, pushToast, onImported, ask };
  const run = useRef(0);
  useEffect(() => {
    if (!setupCompleted) return;
    const current = ++run.current;
    const say = () => latest.current;
    void runWorkspaceRootImportPrompt({
      inShell: isInShell(),
      // Every Markdown file of the workspace is read for them: not before the
      // window's first screen is drawn.
      candidates: () => firstScreenShown().then(() => workspaceRootImportCandidates()),
      importCandidates: () => importReportingRefusals(say),
      confirm: (message) => say().ask(message),
      message: (values) => say().t("dialog.workspaceRootImport.message", values),
      hasRecord,
      writeRecord: (key) => writeStored(key, "shown"),
      stillCurrent: () => current === run.current,
      imported: (count) => {
        say().onImported();
        say().pushToast(say().t("toast.workspaceRootImportCompleted.title"), say().t("toast.workspaceRootImportCompleted.message", { count }), "success");
      },
      failed: (detail) =>
        say().pushToast(say().t("toast.workspaceRootImportFailed.title"), detail === "" ? say().t("toast.workspaceRootImportFailed.message") : detail, "error"),
    });
  }, [setupCompleted, dataDirectory]);
}

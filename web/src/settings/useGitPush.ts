import { useState } from "react";
import type { Translate } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import type { ShellServices } from "../shell/services";

// "Push now" for git sync, and the line that says how the request went.
export function useGitPush(shell: ShellServices, t: Translate) {
  const [pushState, setPushState] = useState<"idle" | "requesting">("idle");
  const [pushFeedback, setPushFeedback] = useState<string | null>(null);
  const pushNow = async () => {
    setPushState("requesting");
    try {
      await shell.onRequestGitSyncManualPush();
      setPushFeedback(t("screen.settings.gitSync.feedback.requested"));
    } catch (error) {
      setPushFeedback(`${t("screen.settings.gitSync.feedback.error")}\n\n${errorText(error, "")}`.trim());
    } finally {
      setPushState("idle");
    }
  };
  return { pushState, pushFeedback, clearFeedback: () => setPushFeedback(null), pushNow };
}

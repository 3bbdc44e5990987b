import { useEffect, useRef, useState } from "react";
import type { Translate } from "../i18n/I18nProvider";
import { isInShell } from "../ipc/shell";
import { leaveQuestionShown, takeRestartedMark, tellRecoveryTexts } from "../ipc/shellOperations";
import { useAlertDialog } from "./AlertDialog";
import { prepareToLeave } from "./leaveGuard";
import type { ToastTone } from "./services";

// What the window shell asks the page around leaving and coming back: the
// question before the window closes or the program restarts, the texts of its
// own recovery question, and the notice after it loaded the page again.
export function useLeaveQuestion(t: Translate, pushToast: (title: string, message: string, tone?: ToastTone) => void) {
  const tRef = useRef(t);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  tRef.current = t;
  const leaveDialog = useAlertDialog();
  const askLeave = leaveDialog.ask;
  useEffect(() => {
    const hook = window as { __QUORVELLIN_BEFORE_LEAVE__?: () => Promise<boolean> };
    hook.__QUORVELLIN_BEFORE_LEAVE__ = () =>
      prepareToLeave((unsaved) => {
        if (isInShell()) leaveQuestionShown().catch(() => {});
        return askLeave({
          name: "leave",
          title: tRef.current("shell.leave.title"),
          message: tRef.current("shell.leave.unsavedConfirm", { count: unsaved }),
          confirmLabel: tRef.current("shell.leave.confirm"),
          tone: "danger",
        });
      });
    return () => {
      delete hook.__QUORVELLIN_BEFORE_LEAVE__;
    };
  }, [askLeave]);

  // Should the view stop twice in a row, the shell asks in the user's language.
  useEffect(() => {
    if (!isInShell()) return;
    tellRecoveryTexts({
      title: t("shell.recovery.title"),
      message: t("shell.recovery.message"),
      reload: t("shell.recovery.reload"),
      quit: t("shell.recovery.quit"),
    }).catch(() => {});
  }, [t]);
  // The shell loaded the page again after its process ended: the tabs and
  // drafts are back, and the user is told why the window flickered.
  const [restarted] = useState(takeRestartedMark);
  const restartToldRef = useRef(false);
  useEffect(() => {
    if (!restarted || restartToldRef.current) return;
    restartToldRef.current = true;
    pushToast(tRef.current("shell.viewRestarted.title"), tRef.current("shell.viewRestarted.message"), "info");
  }, [restarted, pushToast]);

  return leaveDialog.dialog;
}

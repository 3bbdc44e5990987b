import { useCallback, useRef, useState, type ReactNode } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import { useI18n } from "../i18n/I18nProvider";
import "./alertDialog.css";

// The program's one in-page alert dialog: a modal question with "Cancel"
// (focused when it opens, so Enter never confirms by accident) and one
// confirming button. Escape or a press on the backdrop cancels. Callers pass
// texts they took from the catalogue.
export type AlertDialogProps = {
  title: string;
  message: ReactNode;
  confirmLabel: string;
  // The cancelling button's text; "Cancel" from the catalogue by default. null
  // leaves only the confirming button (a notice), which then takes the focus.
  cancelLabel?: string | null;
  tone?: "default" | "danger";
  // A third answer between the two (the editor's "Discard"), when given.
  secondaryLabel?: string;
  onSecondary?(): void;
  // While busy the confirming button is disabled and the dialog stays open.
  busy?: boolean;
  // Names the dialog for tests and styles (data-alert-dialog).
  name?: string;
  onConfirm(): void;
  onCancel(): void;
};

export function AlertDialog({
  title,
  message,
  confirmLabel,
  cancelLabel,
  tone = "default",
  busy = false,
  name,
  secondaryLabel,
  onSecondary,
  onConfirm,
  onCancel,
}: AlertDialogProps) {
  const { t } = useI18n();
  const cancelText = cancelLabel === undefined ? t("dialog.cancel") : cancelLabel;
  return (
    <ModalOverlay className="dialog-backdrop" isOpen isDismissable={!busy} isKeyboardDismissDisabled={busy} onOpenChange={(open) => !open && onCancel()}>
      <Modal className="dialog alert-dialog">
        <Dialog role="alertdialog" className="dialog__body" data-alert-dialog={name ?? ""}>
          <Heading slot="title" className="dialog__title">
            {title}
          </Heading>
          <div className="dialog__message">{message}</div>
          <div className="dialog__actions">
            {cancelText !== null && (
              <button type="button" className="button" data-alert-action="cancel" autoFocus onClick={onCancel}>
                {cancelText}
              </button>
            )}
            {secondaryLabel !== undefined && onSecondary !== undefined && (
              <button type="button" className="button" data-alert-action="secondary" disabled={busy} onClick={onSecondary}>
                {secondaryLabel}
              </button>
            )}
            <button
              type="button"
              className={`button button--${tone === "danger" ? "danger" : "primary"}`}
              data-alert-action="confirm"
              autoFocus={cancelText === null}
              disabled={busy}
              onClick={onConfirm}
            >
              {confirmLabel}
            </button>
          </div>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}

export type AlertQuestion = Omit<AlertDialogProps, "onConfirm" | "onCancel" | "onSecondary" | "secondaryLabel" | "busy">;

// A question asked from code that awaits its answer, in place of
// window.confirm: render `dialog` somewhere in the screen and await
// `ask(question)`, which resolves true on confirm and false on cancel. A new
// question while one is open answers the open one false.
export function useAlertDialog(): { dialog: ReactNode; ask(question: AlertQuestion): Promise<boolean> } {
  const [question, setQuestion] = useState<AlertQuestion | null>(null);
  const answerRef = useRef<((yes: boolean) => void) | null>(null);
  const settle = useCallback((yes: boolean) => {
    const answer = answerRef.current;
    answerRef.current = null;
    setQuestion(null);
    answer?.(yes);
  }, []);
  const ask = useCallback(
    (next: AlertQuestion) =>
      new Promise<boolean>((resolve) => {
        answerRef.current?.(false);
        answerRef.current = resolve;
        setQuestion(next);
      }),
    [],
  );
  const dialog = question === null ? null : <AlertDialog {...question} onConfirm={() => settle(true)} onCancel={() => settle(false)} />;
  return { dialog, ask };
}

import { X } from "lucide-react";
import { useEffect } from "react";
import { createPortal } from "react-dom";
import { useI18n } from "../i18n/I18nProvider";
import type { Toast } from "./services";

export const TOAST_LIFETIME_MS = 10_000;

// The toasts live beside the overlays at the end of the document, so one
// raised as a dialog closes (setup saved) shows over the dialog that follows.
export function ToastViewport({ toasts, onDismiss }: { toasts: Toast[]; onDismiss: (id: number) => void }) {
  const { t } = useI18n();
  const viewport = (
    <section className="toast-viewport" aria-label={t("toast.viewport.label")} aria-live="polite">
      {toasts.map((toast) => (
        <ToastItem key={toast.id} toast={toast} onDismiss={onDismiss} />
      ))}
    </section>
  );
  return typeof document === "undefined" ? viewport : createPortal(viewport, document.body);
}

function ToastItem({ toast, onDismiss }: { toast: Toast; onDismiss: (id: number) => void }) {
  const { t } = useI18n();
  const { action } = toast;
  // A toast that offers something stays until it is used or dismissed: an
  // offer that goes away on a timer may go before it is reached.
  useEffect(() => {
    if (action !== undefined) return;
    const timer = setTimeout(() => onDismiss(toast.id), TOAST_LIFETIME_MS);
    return () => clearTimeout(timer);
  }, [toast.id, onDismiss, action]);
  return (
    <div className={`toast toast--${toast.tone}`} data-toast-id={toast.id} data-tone={toast.tone}>
      <div className="toast__text">
        <strong className="toast__title">{toast.title}</strong>
        {toast.message !== "" && <p className="toast__message">{toast.message}</p>}
        {action !== undefined && (
          <button
            type="button"
            className="button toast__action"
            onClick={() => {
              onDismiss(toast.id);
              action.run();
            }}
          >
            {action.label}
          </button>
        )}
      </div>
      <button type="button" className="icon-button toast__dismiss" aria-label={t("toast.dismiss")} onClick={() => onDismiss(toast.id)}>
        <X aria-hidden size={14} />
      </button>
    </div>
  );
}

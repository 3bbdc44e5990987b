import { useEffect, useRef } from "react";
import { Dialog, Modal, ModalOverlay } from "react-aria-components";
import type { MessageKey } from "../i18n/catalog";
import { useI18n } from "../i18n/I18nProvider";
import { fileName, type NoteSummary, type SelectionItem, topLevelItems } from "./model";
import type { Confirm, NameDialog } from "./sidebarState";

const NAME_DIALOG_TEXTS: Record<NonNullable<NameDialog>["kind"], { title: MessageKey; label: MessageKey }> = {
  renameFolder: { title: "sidebar.notes.folder.rename.action", label: "sidebar.notes.folder.rename.prompt" },
  renameNote: { title: "sidebar.notes.note.rename.action", label: "sidebar.notes.note.rename.prompt" },
  moveNote: { title: "sidebar.notes.note.move.action", label: "sidebar.notes.note.move.prompt" },
  moveSelection: { title: "sidebar.notes.note.move.action", label: "sidebar.notes.selection.move.prompt" },
  duplicateNote: { title: "sidebar.notes.note.duplicate.action", label: "sidebar.notes.note.duplicate.prompt" },
};

function busyKeyOf(dialog: NonNullable<NameDialog>): string {
  const item = dialog.items[0];
  switch (dialog.kind) {
    case "renameFolder":
      return `rename-folder-${item.path}`;
    case "renameNote":
      return `rename-note-${item.sourceId}`;
    case "moveNote":
      return `move-note-${item.sourceId}`;
    case "duplicateNote":
      return `duplicate-note-${item.sourceId}`;
    default:
      return "move-selection";
  }
}

export function NameDialogView({
  dialog,
  busy,
  suggestions,
  onChange,
  onCancel,
  onSubmit,
}: {
  dialog: NonNullable<NameDialog>;
  busy: string | null;
  suggestions: string[];
  onChange(text: string): void;
  onCancel(): void;
  onSubmit(): void;
}) {
  const { t } = useI18n();
  const texts = NAME_DIALOG_TEXTS[dialog.kind];
  const input = useRef<HTMLInputElement>(null);
  const moving = dialog.kind === "moveNote" || dialog.kind === "moveSelection";
  useEffect(() => {
    const field = input.current;
    if (field === null) return;
    field.focus();
    const end = dialog.kind === "renameNote" && /\.md$/i.test(field.value) ? field.value.length - 3 : field.value.length;
    field.setSelectionRange(0, end);
    // Only when the dialog opens.
  }, [dialog.kind]);
  return (
    <ModalOverlay className="dialog-backdrop notes-dialog-backdrop" isOpen isDismissable onOpenChange={(open) => !open && onCancel()}>
      <Modal className="dialog notes-dialog">
        <Dialog aria-label={t(texts.title)} data-dialog={dialog.kind}>
          <form
            onSubmit={(event) => {
              event.preventDefault();
              onSubmit();
            }}
          >
            <h2 className="dialog__title">{t(texts.title)}</h2>
            <label className="notes-dialog__field">
              <span>{t(texts.label)}</span>
              <input ref={input} className="field" value={dialog.text} onChange={(event) => onChange(event.target.value)} />
            </label>
            {moving && (
              <>
                <p className="notes-dialog__hint">
                  {suggestions.map((path, index) => (
                    <span key={path}>
                      {index > 0 && ", "}
                      <button type="button" className="link-button" onClick={() => onChange(path)}>
                        {path}
                      </button>
                    </span>
                  ))}
                </p>
              </>
            )}
            <div className="dialog__actions">
              <button type="button" className="button" onClick={onCancel}>
                {t("sidebar.notes.dialog.cancel")}
              </button>
              <button type="submit" className="button button--primary" disabled={busy === busyKeyOf(dialog)}>
                {t(texts.title)}
              </button>
            </div>
          </form>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}

const CONFIRM_TEXTS: Record<NonNullable<Confirm>["kind"], { title: MessageKey; message: MessageKey }> = {
  deleteFolder: { title: "sidebar.notes.folder.delete.action", message: "sidebar.notes.folder.delete.confirm" },
  deleteNote: { title: "sidebar.notes.note.delete.action", message: "sidebar.notes.note.delete.confirm" },
  deleteSelection: { title: "sidebar.notes.selection.delete.title", message: "sidebar.notes.selection.delete.confirm" },
};

// The note a delete question is about, by its file name, and by its folder
// too when another note has the same name.
function noteSubject(item: SelectionItem, notes: readonly NoteSummary[], t: ReturnType<typeof useI18n>["t"]): string {
  const name = fileName(item.path);
  const twin = notes.some((note) => note.filePath !== item.path && fileName(note.filePath) === name);
  return twin ? t("sidebar.notes.note.delete.subjectInFolder", { name, folder: `${item.folderPath}/` }) : t("sidebar.notes.note.delete.subject", { name });
}

export function ConfirmView({
  confirm,
  notes,
  onCancel,
  onConfirm,
}: {
  confirm: NonNullable<Confirm>;
  notes: readonly NoteSummary[];
  onCancel(): void;
  onConfirm(): void;
}) {
  const { t } = useI18n();
  const texts = CONFIRM_TEXTS[confirm.kind];
  const count = topLevelItems(confirm.items).length;
  const subject = confirm.kind === "deleteNote" && confirm.items[0] !== undefined ? noteSubject(confirm.items[0], notes, t) : null;
  return (
    <ModalOverlay className="dialog-backdrop notes-dialog-backdrop" isOpen isDismissable onOpenChange={(open) => !open && onCancel()}>
      <Modal className="dialog notes-dialog">
        <Dialog role="alertdialog" aria-label={t(texts.title)} data-dialog={confirm.kind}>
          <h2 className="dialog__title">{t(texts.title)}</h2>
          <p>{t(texts.message, { count: confirm.kind === "deleteSelection" ? count : 1 })}</p>
          {subject !== null && <p className="notes-dialog__subject">{subject}</p>}
          <div className="dialog__actions">
            <button type="button" className="button" autoFocus onClick={onCancel}>
              {t("sidebar.notes.dialog.cancel")}
            </button>
            <button type="button" className="button button--danger" data-confirm="true" onClick={onConfirm}>
              {t(texts.title)}
            </button>
          </div>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}

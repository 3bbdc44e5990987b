import { useEffect, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";

export type LinkDialog = { label: string; target: string } | null;

// The dialog that turns the selected text into an internal link, offering
// the notes whose paths start with what is typed.
export function InternalLinkDialog({
  dialog,
  onChange,
  listCandidates,
  onCancel,
  onInsert,
}: {
  dialog: NonNullable<LinkDialog>;
  onChange: (dialog: LinkDialog) => void;
  listCandidates?: (prefix: string) => Promise<string[]>;
  onCancel: () => void;
  onInsert: (target: string) => void;
}) {
  const { t } = useI18n();
  const input = useRef<HTMLInputElement>(null);
  const [candidates, setCandidates] = useState<string[]>([]);
  const [highlight, setHighlight] = useState(0);
  const request = useRef(0);
  useEffect(() => {
    const field = input.current;
    if (field === null) return;
    field.focus();
    field.setSelectionRange(field.value.length, field.value.length);
  }, []);
  useEffect(() => {
    const asked = ++request.current;
    const prefix = dialog.target.trim();
    const own = prefix.normalize("NFC").toLowerCase();
    (listCandidates?.(prefix) ?? Promise.resolve([])).then(
      (paths) => {
        if (asked !== request.current) return;
        setCandidates(paths.filter((path) => path.trim().normalize("NFC").toLowerCase() !== own));
        setHighlight(0);
      },
      () => asked === request.current && setCandidates([]),
    );
  }, [dialog.target, listCandidates]);
  const take = () => {
    const chosen = candidates[highlight];
    if (chosen !== undefined) onChange({ ...dialog, target: chosen });
  };
  return (
    <div className="dialog-backdrop editor-dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="dialog editor-dialog" role="dialog" aria-modal="true" aria-labelledby="internal-link-title">
        <h2 id="internal-link-title" className="dialog__title editor-dialog__title">
          {t("screen.textEditor.internalLink.title")}
        </h2>
        <p className="editor-dialog__field">
          <span className="editor-dialog__label">{t("screen.textEditor.internalLink.selectedText")}</span>
          <span className="editor-dialog__value">{dialog.label}</span>
        </p>
        <label className="editor-dialog__field">
          <span className="editor-dialog__label">{t("screen.textEditor.internalLink.target")}</span>
          <input
            ref={input}
            className="field editor-dialog__input"
            role="combobox"
            aria-expanded={candidates.length > 0}
            aria-controls="internal-link-candidates"
            aria-activedescendant={candidates.length > 0 ? `internal-link-candidate-${highlight}` : undefined}
            value={dialog.target}
            onChange={(e) => onChange({ ...dialog, target: e.target.value })}
            onKeyDown={(e) => {
              if (e.nativeEvent.isComposing) return;
              if (e.key === "ArrowDown" && candidates.length > 0) {
                e.preventDefault();
                setHighlight((h) => (h + 1) % candidates.length);
              } else if (e.key === "ArrowUp" && candidates.length > 0) {
                e.preventDefault();
                setHighlight((h) => (h - 1 + candidates.length) % candidates.length);
              } else if ((e.key === "Tab" || e.key === "Enter") && candidates.length > 0) {
                e.preventDefault();
                take();
              } else if (e.key === "Enter") {
                e.preventDefault();
                if (dialog.target.trim() !== "") onInsert(dialog.target);
              } else if (e.key === "Escape") {
                e.preventDefault();
                onCancel();
              }
            }}
          />
        </label>
        {candidates.length > 0 && (
          <ul id="internal-link-candidates" className="editor-dialog__candidates" role="listbox">
            {candidates.map((path, index) => (
              <li
                key={path}
                id={`internal-link-candidate-${index}`}
                role="option"
                aria-selected={index === highlight}
                className="editor-dialog__candidate"
                onMouseDown={(e) => {
                  e.preventDefault();
                  onChange({ ...dialog, target: path });
                }}
              >
                {path}
              </li>
            ))}
          </ul>
        )}
        <div className="dialog__actions">
          <button type="button" className="button" onClick={onCancel}>
            {t("screen.textEditor.internalLink.cancel")}
          </button>
          <button type="button" className="button button--primary" disabled={dialog.target.trim() === ""} onClick={() => onInsert(dialog.target)}>
            {t("screen.textEditor.internalLink.submit")}
          </button>
        </div>
      </div>
    </div>
  );
}

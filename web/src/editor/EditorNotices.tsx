import { useI18n } from "../i18n/I18nProvider";
import { frontmatterProblemMessage, type FrontmatterProblem } from "../notes/frontmatterProblem";

interface EditorNoticesProps {
  readOnly: boolean;
  readOnlyMessage?: string;
  detached: boolean;
  // The file changed outside under unsaved edits.
  outside: boolean;
  unreadable?: FrontmatterProblem;
  onSaveDetached(): void;
  onResolveOutside?: (keep: "mine" | "file") => void;
}

// The notes above the editor: a read-only document, a document whose note
// was deleted, and a file another program changed under unsaved edits.
export function EditorNotices({ readOnly, readOnlyMessage, detached, outside, unreadable, onSaveDetached, onResolveOutside }: EditorNoticesProps) {
  const { t } = useI18n();
  return (
    <>
      {unreadable && (
        <div className="text-editor__read-only text-editor__unreadable" role="alert">
          <strong>{t("notes.frontmatter.title")}</strong>
          <p>{frontmatterProblemMessage(unreadable, t)}</p>
        </div>
      )}
      {readOnly && (
        <div className="text-editor__read-only" role="note">
          <strong>{t("screen.textEditor.readOnly.title")}</strong>
          <p>{readOnlyMessage}</p>
        </div>
      )}
      {detached && (
        <div className="text-editor__read-only text-editor__detached" role="note">
          <strong>{t("screen.textEditor.detached.title")}</strong>
          <p>{t("screen.textEditor.detached.message")}</p>
          <button type="button" className="button button--primary" onClick={onSaveDetached}>
            {t("screen.textEditor.detached.save")}
          </button>
        </div>
      )}
      {outside && (
        <div className="text-editor__read-only text-editor__outside" role="alert">
          <strong>{t("screen.textEditor.outside.title")}</strong>
          <p>{t("screen.textEditor.outside.message")}</p>
          <div className="text-editor__outside-actions">
            <button type="button" className="button button--primary" onClick={() => onResolveOutside?.("mine")}>
              {t("screen.textEditor.outside.keepMine")}
            </button>
            <button type="button" className="button" onClick={() => onResolveOutside?.("file")}>
              {t("screen.textEditor.outside.loadFile")}
            </button>
          </div>
        </div>
      )}
    </>
  );
}

import { useI18n } from "../i18n/I18nProvider";
import { frontmatterProblemMessage, offersImport, type FrontmatterProblem } from "../notes/frontmatterProblem";

interface EditorNoticesProps {
  readOnly: boolean;
  readOnlyMessage?: string;
  detached: boolean;
  // The file changed outside under unsaved edits.
  outside: boolean;
  unreadable?: FrontmatterProblem;
  // The import of a file without front matter runs: its button waits.
  importing?: boolean;
  onSaveDetached(): void;
  onImportUnreadable?: () => void;
  onResolveOutside?: (keep: "mine" | "file") => void;
}

// The notes above the editor: a note whose file is no longer read as one (with
// the import that makes a file without front matter the note again), a
// read-only document, a document whose note was deleted, and a file another
// program changed under unsaved edits.
export function EditorNotices(props: EditorNoticesProps) {
  const { readOnly, readOnlyMessage, detached, outside, unreadable, importing, onSaveDetached, onImportUnreadable, onResolveOutside } = props;
  const { t } = useI18n();
  return (
    <>
      {unreadable && (
        <div className="text-editor__read-only text-editor__unreadable" role="alert">
          <strong>{t("notes.frontmatter.title")}</strong>
          <p>{frontmatterProblemMessage(unreadable, t)}</p>
          {onImportUnreadable !== undefined && offersImport(unreadable) && (
            <>
              <p>{t("notes.frontmatter.import.hint")}</p>
              <button type="button" className="button button--primary" disabled={importing === true} onClick={onImportUnreadable}>
                {t(importing === true ? "notes.frontmatter.import.running" : "notes.frontmatter.import.action")}
              </button>
            </>
          )}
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

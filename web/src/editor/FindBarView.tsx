import { useI18n } from "../i18n/I18nProvider";
import type { FindBarState } from "./useFindBar";

// The find bar, with the replace fields in replace mode.
export function FindBarView({ find, disabled }: { find: FindBarState; disabled: boolean }) {
  const { t } = useI18n();
  const { findBar, setFindBar, queryInput, search, closeFind, replaceCurrent, replaceAll } = find;
  if (findBar === null) return null;
  return (
    <div
      className="editor-find"
      data-mode={findBar.mode}
      onKeyDown={(e) => {
        if (e.key === "Escape" && !e.nativeEvent.isComposing) {
          e.preventDefault();
          closeFind();
        }
      }}
    >
      <input
        ref={queryInput}
        className="editor-find__input"
        aria-label={t("screen.textEditor.find.inputLabel")}
        placeholder={t("screen.textEditor.find.placeholder")}
        value={findBar.query}
        onChange={(e) => {
          const query = e.target.value;
          setFindBar({ ...findBar, query });
          search(query, "current");
        }}
        onKeyDown={(e) => {
          if (e.nativeEvent.isComposing) return;
          if (e.key === "Enter") {
            e.preventDefault();
            search(findBar.query, e.shiftKey ? "previous" : "next");
          } else if (e.key === "Escape") {
            e.preventDefault();
            closeFind();
          }
        }}
      />
      <button
        type="button"
        className="editor-find__button"
        aria-label={t("screen.textEditor.find.next")}
        title={t("screen.textEditor.find.next")}
        onClick={() => search(findBar.query, "next")}
      >
        ↓
      </button>
      <button
        type="button"
        className="editor-find__button"
        aria-label={t("screen.textEditor.find.previous")}
        title={t("screen.textEditor.find.previous")}
        onClick={() => search(findBar.query, "previous")}
      >
        ↑
      </button>
      {findBar.mode === "replace" && (
        <>
          <input
            className="editor-find__input"
            aria-label={t("screen.textEditor.replace.inputLabel")}
            placeholder={t("screen.textEditor.replace.placeholder")}
            value={findBar.replacement}
            onChange={(e) => setFindBar({ ...findBar, replacement: e.target.value })}
            onKeyDown={(e) => {
              if (e.nativeEvent.isComposing) return;
              if (e.key === "Enter") {
                e.preventDefault();
                replaceCurrent();
              } else if (e.key === "Escape") {
                e.preventDefault();
                closeFind();
              }
            }}
          />
          <button type="button" className="editor-find__button" disabled={disabled || findBar.query === ""} onClick={replaceCurrent}>
            {t("screen.textEditor.replace.current")}
          </button>
          <button type="button" className="editor-find__button" disabled={disabled || findBar.query === ""} onClick={replaceAll}>
            {t("screen.textEditor.replace.all")}
          </button>
        </>
      )}
      <button
        type="button"
        className="editor-find__button"
        aria-label={t("screen.textEditor.find.close")}
        title={t("screen.textEditor.find.close")}
        onClick={closeFind}
      >
        ×
      </button>
    </div>
  );
}

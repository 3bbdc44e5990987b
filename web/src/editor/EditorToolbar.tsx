import type { StateCommand } from "@codemirror/state";
import { useState, type ReactNode } from "react";
import { useI18n } from "../i18n/I18nProvider";
import * as md from "./markdownCommands";

interface EditorToolbarProps {
  disabled: boolean;
  wrapping: boolean;
  numbers: boolean;
  statusIndicator?: ReactNode;
  run(command: StateCommand): void;
  onToggleWrapping(): void;
  onToggleNumbers(): void;
}

// The formatting buttons, the font colour palette and the display toggles.
export function EditorToolbar({ disabled, wrapping, numbers, statusIndicator, run, onToggleWrapping, onToggleNumbers }: EditorToolbarProps) {
  const { t } = useI18n();
  const [paletteOpen, setPaletteOpen] = useState(false);
  const button = (label: string, text: ReactNode, command: StateCommand, title = label) => (
    <button
      type="button"
      className="editor-toolbar__button"
      aria-label={label}
      title={title}
      disabled={disabled}
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => run(command)}
    >
      {text}
    </button>
  );

  return (
    <div className="editor-toolbar" role="toolbar" aria-label={t("screen.textEditor.toolbar.label")}>
      {button(t("screen.textEditor.toolbar.bold"), <b>B</b>, md.toggleBold, `${t("screen.textEditor.toolbar.bold")} (Ctrl+B)`)}
      {button(t("screen.textEditor.toolbar.italic"), <i>I</i>, md.toggleItalic, `${t("screen.textEditor.toolbar.italic")} (Ctrl+I)`)}
      {button(t("screen.textEditor.toolbar.strikethrough"), <s>S</s>, md.toggleStrikethrough)}
      {button(t("screen.textEditor.toolbar.code"), "</>", md.toggleInlineCode)}
      <span className="editor-toolbar__palette-anchor">
        <button
          type="button"
          className="editor-toolbar__button"
          aria-label={t("screen.textEditor.toolbar.fontColor")}
          title={t("screen.textEditor.toolbar.fontColor")}
          aria-haspopup="listbox"
          aria-expanded={paletteOpen}
          disabled={disabled}
          onClick={() => setPaletteOpen((open) => !open)}
        >
          A
        </button>
        {paletteOpen && (
          <div className="editor-palette" role="listbox" aria-label={t("screen.textEditor.toolbar.colorPalette")}>
            {md.FONT_COLORS.map((color) => (
              <button
                key={color}
                type="button"
                role="option"
                aria-selected={false}
                className="editor-palette__swatch"
                style={{ background: color }}
                aria-label={t("screen.textEditor.toolbar.colorSwatch", { color })}
                title={t("screen.textEditor.toolbar.colorSwatch", { color })}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => {
                  setPaletteOpen(false);
                  run(md.applyFontColor(color));
                }}
              />
            ))}
          </div>
        )}
      </span>
      <span className="editor-toolbar__separator" aria-hidden />
      {button(
        t("screen.textEditor.toolbar.insertLink"),
        t("screen.textEditor.toolbar.insertLink"),
        md.insertLink,
        `${t("screen.textEditor.toolbar.insertLink")} (Ctrl+K)`,
      )}
      {button(t("screen.textEditor.toolbar.insertTable"), t("screen.textEditor.toolbar.insertTable"), md.insertTable)}
      {button(t("screen.textEditor.toolbar.insertHorizontalRule"), "---", md.insertHorizontalRule)}
      <span className="editor-toolbar__separator" aria-hidden />
      <button
        type="button"
        className="editor-toolbar__button"
        // Named by its visible word (what a voice user says); the title says what it does.
        title={t("screen.textEditor.toolbar.toggleLineWrapping")}
        aria-pressed={wrapping}
        disabled={disabled}
        onClick={onToggleWrapping}
      >
        {t("screen.textEditor.toolbar.wrapShort")}
      </button>
      <button
        type="button"
        className="editor-toolbar__button"
        aria-label={t("screen.textEditor.toolbar.toggleLineNumbers")}
        title={t("screen.textEditor.toolbar.toggleLineNumbers")}
        aria-pressed={numbers}
        disabled={disabled}
        onClick={onToggleNumbers}
      >
        {t("screen.textEditor.toolbar.lineNumbersShort")}
      </button>
      <span className="editor-toolbar__status">{statusIndicator}</span>
    </div>
  );
}

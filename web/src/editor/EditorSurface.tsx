import type { StateCommand } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { EditorToolbar } from "./EditorToolbar";
import { FindBarView } from "./FindBarView";
import { InternalLinkDialog, type LinkDialog } from "./InternalLinkDialog";
import * as md from "./markdownCommands";
import { rebuildPreview } from "./preview/preview";
import { requestRecall } from "./recall/editorRecall";
import { surfaceLabels } from "./surfaceExtensions";
import { SurfaceContextMenu } from "./SurfaceContextMenu";
import type { EditorSurfaceProps, SurfaceMenu } from "./surfaceProps";
import { useCodeMirrorView } from "./useCodeMirrorView";
import { createCompartments, useDisplayToggles } from "./useDisplayToggles";
import { useFindBar } from "./useFindBar";

export { readDisplayPreferences } from "./surfaceExtensions";

// The Markdown editor: the toolbar, find and replace, the editor itself, its
// right-click menu and the internal link dialog.
export function EditorSurface(props: EditorSurfaceProps) {
  const { t } = useI18n();
  const host = useRef<HTMLDivElement>(null);
  const viewRef = useRef<EditorView | null>(null);
  const propsRef = useRef(props);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  propsRef.current = props;
  const [compartments] = useState(createCompartments);
  const [menu, setMenu] = useState<SurfaceMenu>(null);
  const [linkDialog, setLinkDialog] = useState<LinkDialog>(null);
  const isReadOnly = useCallback(() => propsRef.current.readOnly, []);
  const find = useFindBar(viewRef, isReadOnly);
  const display = useDisplayToggles(viewRef, compartments);
  const onReadOnly = useCallback(() => {
    setMenu(null);
    setLinkDialog(null);
  }, []);
  const descriptionId = useId();
  const { large } = useCodeMirrorView(host, {
    viewRef,
    compartments,
    propsRef,
    value: props.value,
    readOnly: props.readOnly,
    numbers: display.numbers,
    openFind: find.openFind,
    openMenu: setMenu,
    onReadOnly,
    descriptionId,
  });

  // The name and the placeholder follow the interface language without a new view.
  useEffect(() => {
    viewRef.current?.dispatch({ effects: compartments.labels.reconfigure(surfaceLabels(props.ariaLabel, descriptionId, props.placeholder)) });
  }, [compartments, descriptionId, props.ariaLabel, props.placeholder]);

  // Relative images are read from the document's folder: another folder, or
  // the workspace becoming known, draws them again.
  useEffect(() => {
    viewRef.current?.dispatch({ effects: rebuildPreview.of(null) });
  }, [props.resolveImagePath]);

  const run = useCallback((command: StateCommand) => {
    const view = viewRef.current;
    if (view === null || propsRef.current.readOnly) return;
    command(view);
    view.focus();
  }, []);

  return (
    <div className="editor-surface" data-large-document={large ? "true" : "false"}>
      <EditorToolbar
        disabled={props.readOnly}
        wrapping={display.wrapping}
        numbers={display.numbers}
        statusIndicator={props.statusIndicator}
        run={run}
        onToggleWrapping={display.toggleWrapping}
        onToggleNumbers={display.toggleNumbers}
      />
      <FindBarView find={find} disabled={props.readOnly} />
      {large && (
        <p className="editor-surface__notice" role="note" data-notice="preview-off">
          {t("screen.textEditor.editor.previewOffForLength")}
        </p>
      )}
      <div ref={host} className="editor-surface__host" />
      <p id={descriptionId} className="visually-hidden">
        {t("screen.textEditor.bodyField.keys")}
      </p>
      {menu !== null && (
        <SurfaceContextMenu
          menu={menu}
          label={t("screen.textEditor.internalLink.menu")}
          onClose={() => setMenu(null)}
          onAddLink={() => {
            setLinkDialog({ label: menu.selected, target: "notes/" });
            setMenu(null);
          }}
          recallLabel={t("screen.textEditor.recall.menu")}
          onRecall={
            props.onManualRecall === undefined
              ? undefined
              : () => {
                  setMenu(null);
                  const view = viewRef.current;
                  if (view === null || propsRef.current.readOnly || propsRef.current.onManualRecall === undefined) return;
                  view.focus();
                  requestRecall(view, propsRef.current.onManualRecall, propsRef.current.onManualRecallUnavailable);
                }
          }
        />
      )}
      {linkDialog !== null && (
        <InternalLinkDialog
          dialog={linkDialog}
          onChange={setLinkDialog}
          listCandidates={props.onListInternalLinkCandidates}
          onCancel={() => {
            setLinkDialog(null);
            viewRef.current?.focus();
          }}
          onInsert={(target) => {
            const view = viewRef.current;
            setLinkDialog(null);
            if (view === null) return;
            md.insertInternalLink(target, linkDialog.label)(view);
            view.focus();
          }}
        />
      )}
    </div>
  );
}

import { useCallback, useMemo } from "react";
import type { MessageKey } from "../i18n/catalog";
import { useI18n } from "../i18n/I18nProvider";
import type { ScreenId } from "../shell/screens";
import type { SidebarPanelProps } from "../shell/services";
import { defaultNotesGateway, type NotesGateway } from "./gateway";
import { allFolderPaths, effectivePolicy, fileName, filterNotes, folderRowId, noteRowId, withoutMd } from "./model";
import { ContextMenu } from "./NotesContextMenu";
import { ConfirmView, NameDialogView } from "./NotesDialogs";
import { DragPreview } from "./NotesDragPreview";
import { NotesHeader } from "./NotesHeader";
import { NotesTreeView } from "./NotesTreeView";
import { useNoteDialogs } from "./useNoteDialogs";
import { useNoteOperations } from "./useNoteOperations";
import { useFolderForm, useNotesMenu } from "./useNotesMenu";
import { useNotesSelection } from "./useNotesSelection";
import { useNotesTree } from "./useNotesTree";
import { useRowClick } from "./useRowClick";
import { useRowDrag } from "./useRowDrag";
import "./notes.css";

// The panel of the notes tab: the folder tree with its notes, the filter, the
// capture menu and every operation on notes and folders.
export function NotesSidebar({ shell, view }: SidebarPanelProps) {
  const { t } = useI18n();
  const gateway = useMemo<NotesGateway>(() => defaultNotesGateway(), []);
  const tree = useNotesTree(gateway, view);
  const selection = useNotesSelection(shell, view, tree);
  const folderForm = useFolderForm();
  const { menu, closeMenu, openContextMenu } = useNotesMenu(tree, selection, folderForm.close);
  const operations = useNoteOperations(gateway, shell, view, tree, selection, closeMenu);
  const rowDrag = useRowDrag(gateway, tree, selection, operations, closeMenu);
  const clickRow = useRowClick(tree, selection, operations, rowDrag.swallowClick);
  const dialogs = useNoteDialogs(gateway, selection, operations, folderForm);

  const { tree: folderTree, notes, status, loadError, filter, folders, rows, rowById } = tree;
  const { activeSourceId, selectedFolder } = selection;
  const { busy, createNote, run } = operations;
  const { nameDialog, setNameDialog, confirm, setConfirm } = dialogs;

  const openCapture = useCallback(
    (key: MessageKey, screen: ScreenId) => {
      closeMenu();
      folderForm.close();
      if (key === "capture.action.note") createNote(selectedFolder, effectivePolicy(folders, selectedFolder));
      else shell.onOpenScreen({ screenId: screen });
    },
    [closeMenu, createNote, folderForm, folders, selectedFolder, shell],
  );

  const noFolderRows = folderTree.folders.length === 0;
  const anyMatch = useMemo(() => filterNotes(notes, filter).length > 0, [notes, filter]);
  const pressedRow =
    activeSourceId !== null && rowById.has(noteRowId(activeSourceId))
      ? noteRowId(activeSourceId)
      : activeSourceId === null
        ? folderRowId(selectedFolder)
        : null;

  return (
    <section className="notes-sidebar" aria-label={t("sidebar.notes.workspace.label")} data-status={status} data-busy={busy ?? ""}>
      <NotesHeader
        filter={filter}
        onFilterChange={tree.setFilter}
        folderForm={folderForm}
        busy={busy}
        closeMenu={closeMenu}
        onCapture={openCapture}
        onCreateFolder={() => void dialogs.createFolder()}
      />
      {status === "loading" && (
        <p className="notes-sidebar__status notes-sidebar__status--loading" role="status">
          {t("sidebar.notes.status.loading")}
        </p>
      )}
      {status === "error" && (
        <div className="notes-sidebar__alert" role="alert">
          <strong>{t("sidebar.notes.loadError.title")}</strong>
          <span>{loadError}</span>
        </div>
      )}
      {status !== "loading" && !anyMatch && noFolderRows && (
        <p className="notes-sidebar__status">{t(filter.trim() === "" && notes.length === 0 ? "sidebar.notes.status.noNotes" : "sidebar.notes.status.empty")}</p>
      )}
      <NotesTreeView
        rows={rows}
        collapsed={tree.collapsed}
        unreadable={tree.unreadable}
        selectedSet={selection.selectedSet}
        pressedRow={pressedRow}
        busy={busy}
        drag={rowDrag.drag}
        rowDrag={rowDrag}
        clickRow={clickRow}
        openContextMenu={openContextMenu}
        openNote={operations.openNote}
        closeMenu={closeMenu}
      />
      {rowDrag.drag !== null && <DragPreview drag={rowDrag.drag} folders={folders} />}
      {menu !== null && (
        <ContextMenu
          menu={menu}
          busy={busy}
          folders={folders}
          onClose={closeMenu}
          onNewNoteHere={(path) => createNote(path, effectivePolicy(folders, path))}
          onRename={(item) =>
            setNameDialog(
              item.kind === "folder"
                ? { kind: "renameFolder", items: [item], text: folders.get(item.path)?.name ?? fileName(item.path) }
                : { kind: "renameNote", items: [item], text: fileName(item.path) },
            )
          }
          onMove={(items) => setNameDialog({ kind: items.length > 1 ? "moveSelection" : "moveNote", items, text: items[0].folderPath })}
          onDuplicate={(item) => setNameDialog({ kind: "duplicateNote", items: [item], text: `${withoutMd(fileName(item.path))} copy.md` })}
          onDelete={(items) => setConfirm({ kind: items.length > 1 ? "deleteSelection" : items[0].kind === "folder" ? "deleteFolder" : "deleteNote", items })}
          onPolicy={(item, makeMemo) =>
            void run(`${makeMemo ? "set" : "clear"}-folder-policy-${item.path}`, () =>
              makeMemo ? gateway.setFolderMemoOnly(item.path) : gateway.clearFolderPolicy(item.path),
            )
          }
        />
      )}
      {nameDialog !== null && (
        <NameDialogView
          dialog={nameDialog}
          busy={busy}
          suggestions={allFolderPaths(folderTree)}
          onChange={(text) => setNameDialog({ ...nameDialog, text })}
          onCancel={() => setNameDialog(null)}
          onSubmit={() => void dialogs.submitName()}
        />
      )}
      {confirm !== null && <ConfirmView confirm={confirm} notes={notes} onCancel={() => setConfirm(null)} onConfirm={() => void dialogs.confirmDelete()} />}
    </section>
  );
}

export default NotesSidebar;

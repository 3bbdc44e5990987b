import { Eye, FileAudio, FileText, FileUp, FolderPlus, Link, Plus } from "lucide-react";
import type { ReactNode } from "react";
import { Button, Menu, MenuItem, MenuTrigger, Popover } from "react-aria-components";
import type { MessageKey } from "../i18n/catalog";
import { useI18n } from "../i18n/I18nProvider";
import { CAPTURE_ACTIONS, type ScreenId } from "../shell/screens";
import type { FolderForm } from "./useNotesMenu";

const CAPTURE_ICONS: Record<string, ReactNode> = {
  "capture.action.note": <FileText aria-hidden size={14} />,
  "capture.action.fileImport": <FileUp aria-hidden size={14} />,
  "capture.action.audioRecording": <FileAudio aria-hidden size={14} />,
  "capture.action.urlCapture": <Link aria-hidden size={14} />,
  "capture.action.watchedFiles": <Eye aria-hidden size={14} />,
};

// The panel of the notes tab: the folder tree with its notes, the filter, the

interface NotesHeaderProps {
  filter: string;
  onFilterChange(text: string): void;
  folderForm: FolderForm;
  busy: string | null;
  closeMenu(): void;
  onCapture(key: MessageKey, screen: ScreenId): void;
  onCreateFolder(): void;
}

// The filter, the capture menu and the new-folder button with its form.
export function NotesHeader({ filter, onFilterChange, folderForm, busy, closeMenu, onCapture, onCreateFolder }: NotesHeaderProps) {
  const { t } = useI18n();
  const setFolderForm = folderForm.setOpen;
  return (
    <>
      <div className="notes-sidebar__header">
        <input
          className="field notes-sidebar__filter"
          type="search"
          aria-label={t("sidebar.notes.search.label")}
          placeholder={t("sidebar.notes.search.placeholder")}
          value={filter}
          onChange={(event) => onFilterChange(event.target.value)}
        />
        <MenuTrigger
          onOpenChange={(open) => {
            if (open) {
              setFolderForm(false);
              closeMenu();
            }
          }}
        >
          <Button className="icon-button notes-sidebar__capture" aria-label={t("capture.trigger")}>
            <Plus aria-hidden size={16} />
          </Button>
          <Popover className="notes-popover" placement="bottom end">
            <Menu
              className="notes-menu"
              aria-label={t("capture.title")}
              onAction={(key) => {
                const action = CAPTURE_ACTIONS.find((a) => a.label === key);
                if (action !== undefined) onCapture(action.label, action.screen);
              }}
            >
              {CAPTURE_ACTIONS.map((action) => (
                <MenuItem key={action.label} id={action.label} className="notes-menu__item" data-capture={action.screen} textValue={t(action.label)}>
                  {CAPTURE_ICONS[action.label]}
                  <span>{t(action.label)}</span>
                </MenuItem>
              ))}
            </Menu>
          </Popover>
        </MenuTrigger>
        <button
          type="button"
          className="icon-button notes-sidebar__new-folder"
          aria-label={t("sidebar.notes.action.newFolder")}
          title={t("sidebar.notes.action.newFolder")}
          aria-expanded={folderForm.open}
          onClick={() => {
            closeMenu();
            setFolderForm((open) => !open);
          }}
        >
          <FolderPlus aria-hidden size={16} />
        </button>
      </div>
      {folderForm.open && (
        <form
          className="card notes-folder-form"
          onSubmit={(event) => {
            event.preventDefault();
            onCreateFolder();
          }}
        >
          <label className="notes-folder-form__label">
            <span>{t("sidebar.notes.folder.create.inputLabel")}</span>
            <input
              autoFocus
              className="field"
              value={folderForm.name}
              placeholder={t("sidebar.notes.folder.create.placeholder")}
              onChange={(event) => folderForm.setName(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Escape") {
                  event.preventDefault();
                  setFolderForm(false);
                }
              }}
            />
          </label>
          <div className="notes-folder-form__actions">
            <button type="button" className="button" onClick={() => setFolderForm(false)}>
              {t("sidebar.notes.folder.create.cancel")}
            </button>
            <button type="submit" className="button button--primary" disabled={busy === "create-folder"}>
              {t("sidebar.notes.folder.create.submit")}
            </button>
          </div>
        </form>
      )}
    </>
  );
}

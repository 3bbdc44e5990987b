// A Markdown table drawn as an editable grid. Each edit rewrites the whole
// table in one change; the cell the edit leads to gets the focus afterwards.
import { EditorView, WidgetType } from "@codemirror/view";
import { columnCount, columnWidth, readTable, writeTable, type Alignment, type Table } from "./rules";
import type { PreviewLabels } from "./widgets";

// The cell to focus once the rewritten table is drawn, per view.
const pendingFocus = new WeakMap<EditorView, { from: number; row: number; column: number }>();

function cloneTable(table: Table): Table {
  return { rows: table.rows.map((row) => [...row]), alignments: [...table.alignments] };
}

export class TableWidget extends WidgetType {
  readonly table: Table;
  constructor(
    readonly source: string,
    readonly editable: boolean,
    readonly labels: PreviewLabels,
  ) {
    super();
    this.table = readTable(source.split("\n"));
  }

  eq(other: TableWidget) {
    return other.source === this.source && other.editable === this.editable && other.labels === this.labels;
  }

  ignoreEvent() {
    return true;
  }

  toDOM(view: EditorView) {
    const wrapper = document.createElement("div");
    wrapper.className = "cm-preview-table";
    const grid = document.createElement("table");
    grid.className = "cm-preview-table__grid";
    const columns = columnCount(this.table);
    const cells: HTMLTextAreaElement[][] = [];
    const start = () => view.posAtDOM(wrapper);

    // Rewrites the table when it still reads as this widget's source.
    const rewrite = (next: Table, focus: { row: number; column: number } | null) => {
      const from = start();
      if (view.state.sliceDoc(from, from + this.source.length) !== this.source) return;
      if (focus !== null) pendingFocus.set(view, { from, ...focus });
      view.dispatch({ changes: { from, to: from + this.source.length, insert: writeTable(next) }, userEvent: "input.table" });
    };
    const current = (): Table => {
      const next = cloneTable(this.table);
      for (let r = 0; r < cells.length; r++) {
        next.rows[r] = next.rows[r] ?? [];
        for (let c = 0; c < cells[r].length; c++) next.rows[r][c] = cells[r][c].value;
      }
      return next;
    };
    const changed = () => cells.some((row, r) => row.some((cell, c) => cell.value !== (this.table.rows[r]?.[c] ?? "")));
    // Moves to a cell: a changed grid is written first and the focus follows
    // the rewrite; else the cell is focused right away.
    const go = (row: number, column: number, extend?: (table: Table) => void) => {
      if (extend !== undefined || changed()) {
        const next = current();
        extend?.(next);
        rewrite(next, { row, column });
        return;
      }
      const target = cells[row]?.[column];
      if (target !== undefined) {
        target.focus();
        target.select();
      }
    };

    for (let r = 0; r < this.table.rows.length; r++) {
      const tr = document.createElement("tr");
      const line: HTMLTextAreaElement[] = [];
      for (let c = 0; c < columns; c++) {
        const td = document.createElement(r === 0 ? "th" : "td");
        const area = document.createElement("textarea");
        area.className = "cm-preview-table__cell";
        const value = this.table.rows[r][c] ?? "";
        area.value = value;
        area.rows = Math.max(1, value.split("\n").length);
        area.readOnly = !this.editable;
        area.dataset.row = String(r);
        area.dataset.column = String(c);
        const alignment: Alignment = this.table.alignments[c] ?? null;
        if (alignment !== null) area.style.textAlign = alignment;
        area.style.width = `${columnWidth(this.table, c)}ch`;
        area.addEventListener("input", () => (area.rows = Math.max(1, area.value.split("\n").length)));
        // A changed cell commits when it loses the focus; a cell of the same
        // grid that took the focus gets it back after the rewrite.
        area.addEventListener("blur", (event) => {
          if (!this.editable || !changed()) return;
          const to = (event as FocusEvent).relatedTarget;
          const next = to instanceof HTMLTextAreaElement && wrapper.contains(to) ? { row: Number(to.dataset.row), column: Number(to.dataset.column) } : null;
          rewrite(current(), next);
        });
        area.addEventListener("keydown", (event) => this.onKey(event, area, r, c, go, cells));
        area.addEventListener("contextmenu", (event) => {
          if (!this.editable) return;
          event.preventDefault();
          this.openMenu(wrapper, event, r, c, current, rewrite);
        });
        td.append(area);
        tr.append(td);
        line.push(area);
      }
      cells.push(line);
      grid.append(tr);
    }
    wrapper.append(grid);
    if (this.editable) {
      const add = document.createElement("button");
      add.type = "button";
      add.className = "cm-preview-table__add-column";
      add.textContent = "+";
      add.title = this.labels.table.addColumn;
      add.setAttribute("aria-label", this.labels.table.addColumn);
      add.addEventListener("mousedown", (event) => event.preventDefault());
      add.addEventListener("click", () => {
        const next = current();
        const count = columnCount(next);
        next.rows = next.rows.map((row) => [...row, ...Array(count - row.length).fill(""), ""]);
        next.alignments = [...next.alignments, ...Array(Math.max(0, count - next.alignments.length)).fill(null), null];
        rewrite(next, { row: 0, column: count });
      });
      wrapper.append(add);
    }
    requestAnimationFrame(() => {
      const pending = pendingFocus.get(view);
      if (pending === undefined || !wrapper.isConnected || pending.from !== start()) return;
      pendingFocus.delete(view);
      const target = cells[pending.row]?.[pending.column];
      target?.focus();
      target?.select();
    });
    return wrapper;
  }

  private onKey(
    event: KeyboardEvent,
    area: HTMLTextAreaElement,
    r: number,
    c: number,
    go: (row: number, column: number, extend?: (table: Table) => void) => void,
    cells: HTMLTextAreaElement[][],
  ) {
    if (event.isComposing || !this.editable) return;
    const rows = cells.length;
    const columns = cells[0]?.length ?? 1;
    const appendRow = (table: Table) => table.rows.push(Array(columns).fill(""));
    const atStart = area.selectionStart === 0 && area.selectionEnd === 0;
    const atEnd = area.selectionStart === area.value.length && area.selectionEnd === area.value.length;
    if (event.key === "Tab") {
      event.preventDefault();
      if (event.shiftKey) {
        if (c > 0) go(r, c - 1);
        else if (r > 0) go(r - 1, columns - 1);
      } else if (c + 1 < columns) go(r, c + 1);
      else if (r + 1 < rows) go(r + 1, 0);
      else go(r + 1, 0, appendRow);
    } else if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      if (r + 1 < rows) go(r + 1, c);
      else go(r + 1, c, appendRow);
    } else if (event.key === "Escape") {
      event.preventDefault();
      area.value = this.table.rows[r]?.[c] ?? "";
      area.blur();
    } else if (event.key === "ArrowUp" && atStart && r > 0) {
      event.preventDefault();
      go(r - 1, c);
    } else if (event.key === "ArrowDown" && atEnd && r + 1 < rows) {
      event.preventDefault();
      go(r + 1, c);
    } else if (event.key === "ArrowLeft" && atStart && c > 0) {
      event.preventDefault();
      go(r, c - 1);
    } else if (event.key === "ArrowRight" && atEnd && c + 1 < columns) {
      event.preventDefault();
      go(r, c + 1);
    }
  }

  private openMenu(
    wrapper: HTMLElement,
    event: MouseEvent,
    r: number,
    c: number,
    current: () => Table,
    rewrite: (next: Table, focus: { row: number; column: number } | null) => void,
  ) {
    wrapper.querySelector(".cm-preview-table__menu")?.remove();
    const menu = document.createElement("div");
    menu.className = "cm-preview-table__menu";
    menu.setAttribute("role", "menu");
    const rect = wrapper.getBoundingClientRect();
    menu.style.left = `${event.clientX - rect.left}px`;
    menu.style.top = `${event.clientY - rect.top}px`;
    const close = () => {
      menu.remove();
      window.removeEventListener("mousedown", outside, true);
    };
    const outside = (e: MouseEvent) => {
      if (!menu.contains(e.target as Node)) close();
    };
    const item = (label: string, action: (table: Table) => { row: number; column: number }) => {
      const button = document.createElement("button");
      button.type = "button";
      button.setAttribute("role", "menuitem");
      button.className = "cm-preview-table__menu-item";
      button.textContent = label;
      button.addEventListener("click", () => {
        close();
        const next = current();
        rewrite(next, action(next));
      });
      menu.append(button);
    };
    const align = (alignment: Alignment) => (table: Table) => {
      while (table.alignments.length < columnCount(table)) table.alignments.push(null);
      table.alignments[c] = alignment;
      return { row: r, column: c };
    };
    const l = this.labels.table;
    item(l.alignLeft, align("left"));
    item(l.alignCenter, align("center"));
    item(l.alignRight, align("right"));
    if (this.table.rows.length > 1) {
      item(l.deleteRow, (table) => {
        table.rows.splice(r, 1);
        return { row: Math.min(r, table.rows.length - 1), column: c };
      });
    }
    if (columnCount(this.table) > 1) {
      item(l.deleteColumn, (table) => {
        const count = columnCount(table);
        table.rows = table.rows.map((row) => Array.from({ length: count }, (_, i) => row[i] ?? "").filter((_, i) => i !== c));
        table.alignments = Array.from({ length: count }, (_, i) => table.alignments[i] ?? null).filter((_, i) => i !== c);
        return { row: r, column: Math.max(0, Math.min(c, count - 2)) };
      });
    }
    wrapper.append(menu);
    window.addEventListener("mousedown", outside, true);
    (menu.querySelector("button") as HTMLButtonElement | null)?.focus();
  }
}

// @vitest-environment jsdom
import { act, cleanup, fireEvent, renderHook, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { renderWithI18n } from "../test/renderWithI18n";
import { TOAST_LIFETIME_MS, ToastViewport } from "./Toasts";
import { useToasts } from "./useToasts";

describe("toasts", () => {
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it("hides each toast after its own lifetime and closes one at a press of its button", () => {
    vi.useFakeTimers();
    const { result } = renderHook(() => useToasts());
    const view = renderWithI18n(<ToastViewport toasts={result.current.toasts} onDismiss={result.current.dismissToast} />);
    const show = () => view.rerender(<ToastViewport toasts={result.current.toasts} onDismiss={result.current.dismissToast} />);

    act(() => result.current.pushToast("First", "one", "error"));
    show();
    act(() => vi.advanceTimersByTime(TOAST_LIFETIME_MS / 2));
    act(() => result.current.pushToast("Second", ""));
    show();
    expect(screen.getAllByText(/First|Second/).map((node) => node.textContent)).toEqual(["First", "Second"]);
    expect(document.querySelector('[data-tone="info"] .toast__message')).toBeNull();

    act(() => vi.advanceTimersByTime(TOAST_LIFETIME_MS / 2));
    show();
    expect(screen.queryByText("First")).toBeNull();
    expect(screen.getByText("Second")).toBeTruthy();

    fireEvent.click(screen.getByLabelText("Dismiss notification"));
    show();
    expect(result.current.toasts).toEqual([]);
  });

  it("keeps a toast that offers something until its button is used, which runs it once and closes the toast", () => {
    vi.useFakeTimers();
    const run = vi.fn();
    const { result } = renderHook(() => useToasts());
    const view = renderWithI18n(<ToastViewport toasts={result.current.toasts} onDismiss={result.current.dismissToast} />);
    const show = () => view.rerender(<ToastViewport toasts={result.current.toasts} onDismiss={result.current.dismissToast} />);

    act(() => result.current.pushToast("Cannot be read", "why", "error", { label: "Import", run }));
    show();
    act(() => vi.advanceTimersByTime(TOAST_LIFETIME_MS * 3));
    show();
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    show();
    expect(run).toHaveBeenCalledTimes(1);
    expect(result.current.toasts).toEqual([]);
  });
});

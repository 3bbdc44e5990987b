// @vitest-environment jsdom
import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../ipc/invoke";
import { deferred, fakeBackend } from "../test/backend";
import { fakeServices } from "../test/services";
import { useConcept } from "./useConcept";

vi.mock("../ipc/invoke", () => ({ invoke: vi.fn() }));

const concept = (name: string, extra: Record<string, unknown> = {}) => ({
  name,
  description: "",
  body: "",
  level: "L1",
  relatedConceptIds: [],
  tags: [],
  annotations: [],
  cachedImportance: 0.5,
  isCore: false,
  surprise: "none",
  createdAt: "t0",
  updatedAt: "t0",
  ...extra,
});

const settle = () => act(async () => {});

describe("useConcept", () => {
  afterEach(() => vi.mocked(invoke).mockReset());

  it("follows an alias to its canonical concept once, without reading it again when the shell echoes the redirect", async () => {
    const backend = fakeBackend(invoke, {
      fetch_concept: () => concept("Entropy", { canonicalId: "entropy" }),
      record_concept_view: () => null,
    });
    const shell = fakeServices();
    const forget = vi.fn();
    const { result, rerender } = renderHook(({ id }) => useConcept(id, "wiki", shell, forget), { initialProps: { id: "disorder" } });
    await settle();
    expect(shell.onOpenScreen).toHaveBeenCalledWith({ screenId: "wikiPage", tabId: "wiki", conceptId: "entropy", replaceHistory: true });
    expect(result.current.load).toMatchObject({ phase: "success", id: "entropy" });
    expect(backend.argsOf("record_concept_view")).toEqual([{ conceptId: "entropy" }]);

    rerender({ id: "entropy" });
    await settle();
    expect(backend.argsOf("fetch_concept")).toHaveLength(1);
    expect(forget).toHaveBeenCalledTimes(1);
  });

  it("drops the reply for a concept no longer asked for and keeps an unconfirmed edit over a quiet read", async () => {
    const first = deferred<unknown>();
    const backend = fakeBackend(invoke, {
      fetch_concept: (args) => (args.conceptId === "a" ? first.promise : concept("B", { tags: ["old"] })),
      record_concept_view: () => null,
    });
    const { result, rerender } = renderHook(({ id }) => useConcept(id, "wiki", fakeServices(), () => {}), { initialProps: { id: "a" } });
    rerender({ id: "b" });
    await settle();
    first.resolve(concept("A"));
    await settle();
    expect(result.current.load).toMatchObject({ phase: "success", id: "b", concept: { name: "B" } });

    result.current.pending.tags.current = { action: "add", tags: ["new"] };
    act(() => result.current.quietRefresh());
    await settle();
    expect(backend.argsOf("fetch_concept").at(-1)).toEqual({ conceptId: "b" });
    expect(result.current.load).toMatchObject({ concept: { tags: ["old", "new"] } });
  });

  it("shows a failed read with its reason and reads again on retry", async () => {
    fakeBackend(invoke, { fetch_concept: () => Promise.reject("E_NOT_FOUND"), record_concept_view: () => null });
    const { result } = renderHook(() => useConcept("gone", "core", fakeServices(), () => {}));
    await settle();
    expect(result.current.load).toEqual({ phase: "error", id: "gone", message: "E_NOT_FOUND" });

    fakeBackend(invoke, { fetch_concept: () => concept("Back"), record_concept_view: () => null });
    act(() => result.current.startLoad("gone"));
    expect(result.current.load).toEqual({ phase: "loading", id: "gone" });
    await settle();
    expect(result.current.load).toMatchObject({ phase: "success", concept: { name: "Back" } });
  });
});

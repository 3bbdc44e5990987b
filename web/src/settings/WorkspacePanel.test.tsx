// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import "../test/jsdomShims";
import { settle } from "../test/flush";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { renderWithI18n } from "../test/renderWithI18n";
import { WorkspacePanel } from "./WorkspacePanel";

describe("the workspace panel", () => {
  let shell: FakeShell | null = null;
  afterEach(() => {
    cleanup();
    shell?.uninstall();
  });

  it("names the workspace list and what to do when it is too large to read", async () => {
    shell = installFakeShell({
      list_workspaces: () => {
        throw new Error("filesystem.registry_too_large");
      },
    });
    renderWithI18n(<WorkspacePanel activeRoot="/home/u/Documents/quorvellin" />);
    act(() => {
      fireEvent.click(document.querySelector("[data-workspace-toggle]")!);
    });
    await settle();
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("~/.quorvellin/config.yaml");
    expect(alert.textContent).toContain("larger than 10 MiB");
  });
});

import { describe, expect, it, vi } from "vitest";
import { renderToString } from "react-dom/server";
import type { ComponentType } from "react";
import { App } from "../App";
import { registerLazyScreen, ScreenView } from "./registry";
import type { ShellPanelProps } from "./services";

describe("lazily registered screens", () => {
  it("fetch their code only when shown, with an empty stage until it arrives", () => {
    const load = vi.fn(() => new Promise<{ default: ComponentType<ShellPanelProps> }>(() => {}));
    registerLazyScreen("settings", load);

    // The window starts on another screen: the settings code is not asked for.
    expect(renderToString(<App />)).toContain('class="application-shell');
    expect(load).not.toHaveBeenCalled();

    const html = renderToString(<ScreenView screenId="settings" {...({} as ShellPanelProps)} />);
    expect(load).toHaveBeenCalledTimes(1);
    expect(html).toContain('class="screen-loading"');
  });
});

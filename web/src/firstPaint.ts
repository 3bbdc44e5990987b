// When the start page's own frame has reached the screen. The application's
// code is evaluated only after that: parsing it and rendering the shell take
// tens of milliseconds on the page's one thread, and run before the frame's
// first paint they would hold the window blank for as long.

export interface FirstPaintEnvironment {
  // Whether the page is hidden; a hidden page does not paint, so nothing waits.
  hidden: () => boolean;
  // Calls back once the page has painted content (at once when it already has);
  // false when the browser cannot tell.
  observePaint: (painted: () => void) => boolean;
  setTimer: (callback: () => void, ms: number) => void;
}

// The bound on the wait, should the paint never be reported (a window that is
// never shown): the application starts regardless.
export const FIRST_PAINT_WAIT_MS = 250;

export function afterFirstPaint(environment: FirstPaintEnvironment = browserEnvironment()): Promise<void> {
  return new Promise((resolve) => {
    if (environment.hidden() || !environment.observePaint(resolve)) {
      resolve();
      return;
    }
    environment.setTimer(resolve, FIRST_PAINT_WAIT_MS);
  });
}

function browserEnvironment(): FirstPaintEnvironment {
  return {
    hidden: () => document.visibilityState === "hidden",
    observePaint: (painted) => {
      if (typeof PerformanceObserver === "undefined" || !PerformanceObserver.supportedEntryTypes?.includes("paint")) {
        return false;
      }
      const observer = new PerformanceObserver((entries) => {
        if (entries.getEntries().length === 0) return;
        observer.disconnect();
        painted();
      });
      // Buffered: a paint that happened before this module ran counts too.
      observer.observe({ type: "paint", buffered: true });
      return true;
    },
    setTimer: (callback, ms) => {
      window.setTimeout(callback, ms);
    },
  };
}

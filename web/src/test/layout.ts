// jsdom lays nothing out: every element measures 0 × 0, so a virtual list
// shows no rows. This gives every element a window-sized client box for the
// test and returns the function that takes it back.
export function giveElementsABox(width = 800, height = 600): () => void {
  const proto = Element.prototype;
  const saved = (["clientWidth", "clientHeight"] as const).map((key) => [key, Object.getOwnPropertyDescriptor(proto, key)] as const);
  Object.defineProperty(proto, "clientWidth", { configurable: true, get: () => width });
  Object.defineProperty(proto, "clientHeight", { configurable: true, get: () => height });
  return () => {
    for (const [key, descriptor] of saved) if (descriptor !== undefined) Object.defineProperty(proto, key, descriptor);
  };
}

// The editor runs one save at a time. A slot is taken while a save runs;
// settled() resolves once no save is running, including the follow-up save a
// finishing save starts for edits made meanwhile.
export class SaveSlot {
  private running: Promise<void> | null = null;

  get busy(): boolean {
    return this.running !== null;
  }

  // Takes the slot; the returned function frees it.
  take(): () => void {
    let free!: () => void;
    this.running = new Promise<void>((resolve) => {
      free = resolve;
    });
    return () => {
      this.running = null;
      free();
    };
  }

  async settled(): Promise<void> {
    while (this.running !== null) await this.running;
  }
}

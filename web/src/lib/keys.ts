// Keyboard names per system: Command and Option on macOS, Ctrl and Alt elsewhere.
import { isMac } from './platform';

const mac = isMac();

/** The modifier that stands for Command: the meta key on macOS, Ctrl elsewhere. */
export function commandHeld(e: { metaKey: boolean; ctrlKey: boolean }): boolean {
  return mac ? e.metaKey : e.ctrlKey;
}

/** A key cap as shown in hints: "⌘Y" on macOS reads "Ctrl+Y" here. */
export function keyCap(cap: string): string {
  if (mac) return cap;
  return cap.replace(/⌘⌥/g, 'Ctrl+Alt+').replace(/⌘/g, 'Ctrl+').replace(/⌥/g, 'Alt+');
}

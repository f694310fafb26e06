// One input command as the technician's console encrypts it, a bot request
// stands for, and the native `apply_remote_input` takes it: a JSON object
// tagged by "type".
export type RemoteControlCommand =
  | { type: 'mouse_move'; x: number; y: number; normalized?: boolean }
  | { type: 'mouse_click'; x: number; y: number; button: string; double?: boolean; normalized?: boolean }
  | { type: 'mouse_down'; x: number; y: number; button: string; normalized?: boolean }
  | { type: 'mouse_up'; x: number; y: number; button: string; normalized?: boolean }
  | { type: 'mouse_scroll'; dx: number; dy: number }
  | { type: 'key_combo'; keys: string[] }
  | { type: 'key_event'; key: string; state: string }
  | { type: 'type_text'; text: string; sensitive?: boolean };

/**
 * The most characters one `type_text` may carry: the agent refuses a longer
 * text whole, so a sender checks first and says why nothing was typed.
 */
export const MAX_TYPED_CHARACTERS = 20000;

/** Characters as the agent counts them (code points, not UTF-16 units). */
export function typedCharacterCount(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

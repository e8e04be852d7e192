// Command wrappers over the shell adapter: the service request with its reply-type check, and
// the item commands.
import { invoke } from './shell';
import { unexpectedReply } from './lib/errors';

export type Reply = { type: string; [member: string]: unknown };

/** Sends one service request through "rpc"; fails unless the reply has the expected type. */
export async function request<T extends Reply = Reply>(body: Record<string, unknown>, expected: string): Promise<T> {
  const reply = await invoke<unknown>('rpc', { body });
  const type = typeof reply === 'object' && reply !== null ? (reply as Reply).type : reply;
  if (type !== expected) throw unexpectedReply(type);
  return reply as T;
}

export const openItem = (itemId: number, reveal: boolean) => invoke('open_item', { itemId, reveal });
export const quickLook = (itemId: number) => invoke('quick_look', { itemId });

// The multi-view's choices: which channels its picker lists, the picker's
// footer switch, and which names the automatic fill puts into the cells.

import type { ChannelCard } from "./types";

export const SQUAD_CELLS = 4;

export const squadSlotId = (index: number) => `squad-${index}`;

// Live channels only, unless every channel is asked for or none is live.
export function squadPickerList(channels: ChannelCard[], showAll: boolean): ChannelCard[] {
  const live = channels.filter((c) => c.is_live);
  return showAll || live.length === 0 ? channels : live;
}

// The footer switch: shown only when some channel is live and some is not.
export function squadPickerSwitch(channels: ChannelCard[], showAll: boolean): string | null {
  const live = channels.filter((c) => c.is_live).length;
  if (live === 0 || channels.length <= live) return null;
  return showAll ? `Yalnızca canlıları göster (${live})` : `Tüm kanalları göster (${channels.length})`;
}

// The names for cells 0, 1, ...: the first live channels in the list's order.
export function autoFillNames(channels: ChannelCard[]): string[] {
  return channels.filter((c) => c.is_live).slice(0, SQUAD_CELLS).map((c) => c.channel_name);
}

// A cell's player is heard only in the chosen cell, and never while all is muted.
export const cellMuted = (index: number, audioIndex: number, muted: boolean) => muted || index !== audioIndex;

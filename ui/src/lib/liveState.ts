// Whether the playing channel is live, for the live markers (the title bar's
// pill, the player's "CANLI" tag, the mini player's dot): the stream's own
// answer when there is one, else what the channel's card says, else not live.

interface LiveFlag {
  is_live?: boolean | null;
}

export function isLiveChannel(stream: LiveFlag | null | undefined, card: LiveFlag | null | undefined): boolean {
  if (stream && typeof stream.is_live === "boolean") return stream.is_live;
  return card?.is_live === true;
}

// A chat line's text: plain text pieces as text, emote tokens as pictures.

import { messagePieces } from "../../lib/chatMessage";
import EmoteImage from "./EmoteImage";

export default function MessageBody({ text, emoteHeight }: { text: string; emoteHeight: number }) {
  return (
    <>
      {messagePieces(text).map((piece, i) =>
        piece.kind === "text" ? (
          <span key={i}>{piece.text}</span>
        ) : (
          <EmoteImage key={i} id={piece.id} name={piece.name} height={emoteHeight} />
        ),
      )}
    </>
  );
}

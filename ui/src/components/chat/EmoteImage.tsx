// One emote picture. It loads straight from the service's emote host; when
// that fails it asks the native side once for the picture as a data URL. A
// picture the native side handed over before is used at once (emoteSources).
// Only a decimal id ever becomes an address: anything else shows the name.
// A picture that neither way yields gives way to a quiet stand-in: the name in
// a message, an empty cell in the picker (which passes its own class).

import { useEffect, useRef, useState } from "react";
import { BackendApi, type BackendApiType } from "../../lib/backend";
import { emoteImageUrl } from "../../lib/chatMessage";
import { emoteSources } from "../../lib/emoteSources";

export interface EmoteImageProps {
  id: string;
  name: string;
  height?: number;
  className?: string;
  api?: Pick<BackendApiType, "fetchEmoteImage">;
}

// A new id starts over with the direct address.
export default function EmoteImage(props: EmoteImageProps) {
  return <EmotePicture key={props.id} {...props} />;
}

function EmotePicture({ id, name, height = 22, className, api = BackendApi }: EmoteImageProps) {
  const direct = emoteImageUrl(id);
  const [src, setSrc] = useState(() => (direct === null ? null : (emoteSources.known(id) ?? direct)));
  const [broken, setBroken] = useState(false);
  // A picture known from before is the native side's answer already.
  const asked = useRef(src !== direct);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  if (direct === null) return <span className="text-slate-400">{name}</span>;
  if (broken) {
    return className ? (
      <span data-testid="emote-missing" title={name} className="inline-block h-6 w-6 rounded-md bg-white/5" />
    ) : (
      <span data-testid="emote-missing" className="text-slate-400">
        {name}
      </span>
    );
  }

  const giveUp = () => {
    if (alive.current) setBroken(true);
  };
  const onError = () => {
    if (asked.current) {
      if (src !== null && src !== direct) emoteSources.forget(id, src);
      giveUp();
      return;
    }
    asked.current = true;
    void emoteSources.ask(id, api).then((url) => {
      if (!alive.current) return;
      if (url !== null) setSrc(url);
      else giveUp();
    });
  };

  return (
    <img
      src={src ?? undefined}
      alt={name}
      title={name}
      loading="lazy"
      referrerPolicy="no-referrer"
      draggable={false}
      data-testid="emote"
      data-emote-id={id}
      onError={onError}
      className={className ?? "mx-0.5 inline-block w-auto align-middle"}
      style={className ? undefined : { height }}
    />
  );
}

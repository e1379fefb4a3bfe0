// A picture from the network that gives way to a stand-in (initials, an icon)
// when it has no address or fails to load, instead of the browser's
// broken-image sign. A new address is tried again.

import { useState, type ImgHTMLAttributes, type ReactNode } from "react";

export interface FallbackImageProps extends Omit<ImgHTMLAttributes<HTMLImageElement>, "src" | "onError"> {
  src: string | null | undefined;
  fallback: ReactNode;
}

export default function FallbackImage({ src, fallback, ...img }: FallbackImageProps) {
  const [failed, setFailed] = useState<string | null>(null);
  if (!src || failed === src) return <>{fallback}</>;
  return <img draggable={false} {...img} src={src} onError={() => setFailed(src)} />;
}

// Small pieces the channel lists share: a channel's round picture (or its
// initials) and a search field with a clear button.

import { X } from "lucide-react";
import { initials } from "../lib/format";
import FieldPlaceholder from "./FieldPlaceholder";
import FallbackImage from "./FallbackImage";

export function ChannelAvatar(props: { name: string; url?: string | null; size: number; grey?: boolean; className?: string }) {
  return (
    <span
      className={`flex shrink-0 items-center justify-center overflow-hidden rounded-full bg-[#1B202A] font-bold text-slate-200 ${
        props.grey ? "grayscale" : ""
      } ${props.className ?? ""}`}
      style={{ width: props.size, height: props.size, fontSize: Math.max(9, Math.round(props.size / 3.4)) }}
    >
      <FallbackImage src={props.url} alt="" className="h-full w-full object-cover" fallback={initials(props.name)} />
    </span>
  );
}

export function SearchField(props: {
  testId: string;
  value: string;
  onChange: (value: string) => void;
  placeholder: string;
  large?: boolean;
  className?: string;
}) {
  const spacing = props.large ? "py-2 pl-3 pr-8 text-sm" : "py-1.5 pl-2.5 pr-7 text-xs";
  const size = `${props.large ? "rounded-xl" : "rounded-lg"} ${spacing}`;
  return (
    <div className={`relative ${props.className ?? ""}`}>
      <input
        data-testid={props.testId}
        value={props.value}
        onChange={(e) => props.onChange(e.target.value)}
        aria-placeholder={props.placeholder}
        className={`w-full border border-[#2E3542] bg-[#0C0E12] text-slate-100 outline-none focus:border-[#60E0B1]/60 ${size}`}
      />
      {props.value === "" && <FieldPlaceholder text={props.placeholder} className={spacing} />}
      {props.value !== "" && (
        <button
          type="button"
          title="Aramayı temizle"
          onClick={() => props.onChange("")}
          className={`absolute top-1/2 -translate-y-1/2 rounded p-0.5 text-slate-500 hover:text-slate-200 ${props.large ? "right-2" : "right-1.5"}`}
        >
          <X className={props.large ? "h-4 w-4" : "h-3.5 w-3.5"} />
        </button>
      )}
    </div>
  );
}

// A sender badge in a chat line: a small coloured pill with a count or an icon.

import { BadgeCheck, Bot, Crown, Gem, Gift, Monitor, Shield, Star, Sword, type LucideIcon } from "lucide-react";
import { badgeLook, type BadgeIcon } from "../../lib/chatMessage";
import type { ChatBadge } from "../../lib/types";

function Stacked({ back: Back, front: Front }: { back: LucideIcon; front: LucideIcon }) {
  return (
    <span className="relative flex h-3 w-3 items-center justify-center">
      <Back className="absolute h-3 w-3 opacity-35" strokeWidth={2} />
      <Front className="relative h-2.5 w-2.5" strokeWidth={2.6} />
    </span>
  );
}

function Icon({ icon }: { icon: BadgeIcon }) {
  switch (icon) {
    case "broadcaster":
      return <Stacked back={Monitor} front={Star} />;
    case "moderator":
      return <Sword className="h-3 w-3" strokeWidth={2.4} />;
    case "vip":
      return <Gem className="h-3 w-3" strokeWidth={2.4} />;
    case "founder":
      return <Crown className="h-3 w-3" strokeWidth={2.4} />;
    case "og":
    case "staff":
      return <Shield className="h-3 w-3" strokeWidth={2.4} />;
    case "verified":
      return <BadgeCheck className="h-3 w-3" strokeWidth={2.4} />;
    case "bot":
      return <Bot className="h-3 w-3" strokeWidth={2.4} />;
    case "gift":
      return <Gift className="h-3 w-3" strokeWidth={2.4} />;
  }
}

export default function BadgePill({ badge }: { badge: Partial<ChatBadge> }) {
  const look = badgeLook(badge);
  return (
    <span
      data-testid="badge"
      data-type={look.type}
      title={look.tooltip}
      className="mr-1 inline-flex h-4 min-w-4 items-center justify-center rounded px-0.5 align-middle text-[9px] font-black leading-none"
      style={{
        background: look.background,
        color: look.color,
        border: look.border ? `1px solid ${look.border}` : undefined,
      }}
    >
      {look.label ?? (look.icon ? <Icon icon={look.icon} /> : null)}
    </span>
  );
}

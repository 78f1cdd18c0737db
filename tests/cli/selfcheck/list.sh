marrowvale-selfcheck --list
marrowvale-selfcheck --list soul_emote::

"""Modules of the v150 hardware generation."""
